/*
 * Builds the exact bytes the proxy is expected to send and takes its pages apart for the
 * end-to-end tests. The Expected* functions assemble replies from literal Windows-1251 pieces.
 * ProxyUnderTest runs one zelt per fixture, and AdminView fetches its statistics pages through
 * that proxy. ServerRows, ServerValue and ClientRows then pull the rows out with regular
 * expressions. ExpectedPageKey recomputes the cache key bit by bit, with no table.
 */
#include "support/proxy_fixture.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "core/code_page.h"
#include "core/version_number.h"
#include "support/loopback.h"

namespace zelt::test {

std::string W(const std::string& utf8) { return Cp1251FromUtf8(utf8); }
std::string FromW(const std::string& cp1251) { return Utf8FromCp1251(cp1251); }

// Content-Length counts the body's bytes, so a body "abc" gives "Content-Length: 3".
std::string ExpectedReply(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nServer: ZELT\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent:\r\n\r\n" + body;
}

std::string ExpectedErrorReply(const std::string& message, bool message_is_cp1251) {
  // ZELT_VERSION must expand to a string literal, since it is joined to "<BR>" by literal
  // concatenation with no operator between.
  return ExpectedReply(W("<HTML><BODY><H2>Ответ proxy-сервера: Ошибка</H2><HR><P>") +
                       (message_is_cp1251 ? message : W(message)) + "<P><HR><P><CENTER>" +
                       W("Сервер: ZELT, версия ") + ZELT_VERSION "<BR>" +
                       W("Разработка: команда Zelt<BR>") + "</CENTER></BODY></HTML>");
}

std::string ExpectedUnreachable(const std::string& path, const std::string& host, int port,
                                const std::string& route) {
  // `path` and `host` are inserted as given, not converted; only the fixed pieces and `route` pass
  // through W.
  return W("Запрашиваемая страница \"<B>") + path + W("</B>\" с сервера \"<B>") + host +
         W("</B>\" через порт <B>") + std::to_string(port) +
         W("</B> не может быть получена.<P>Используемый метод получения страницы: <B>") + W(route) +
         W("</B><P>Возможные причины:<UL><LI>неправильно указано имя сервера или страницы;"
           "<LI>нужный Вам сервер временно не работает;<LI>не работает внешний канал.</UL>");
}

// port_ is chosen in the initializer list because the Zelt.Ini written in the body already needs
// it.
ProxyUnderTest::ProxyUnderTest(const std::string& sections, const std::string& options)
    : port_(FreePort()) {
  // The file must be written before Start, since the process reads its settings when it starts.
  process_.WriteIni("[Options]\nPort=" + std::to_string(port_) + "\n" + options + sections);
  process_.Start();
  // A proxy that never listened is only recorded here; tests check listening() before going on.
  listening_ = process_.WaitListening(port_);
}

ProxyUnderTest::~ProxyUnderTest() { process_.Stop(); }

std::string ProxyUnderTest::Exchange(const std::string& request, const std::string& source) const {
  return test::Exchange(port_, request, source);
}

// Matches by prefix, so "VmHWM" finds the line "VmHWM:   1234 kB". The text after the colon parses
// to 1234, and the unit is ignored.
long ProxyUnderTest::MemoryKb(const char* field) const {
  std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) {
      std::istringstream value(line.substr(line.find(':') + 1));
      long kb = 0;
      value >> kb;
      return kb;
    }
  }
  // A missing field, or a process whose status file cannot be opened, gives 0.
  return 0;
}

std::string MaskMoments(const std::string& text) {
  static const std::regex kMoment("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d");
  return std::regex_replace(text, kMoment, "<moment>");
}

std::vector<std::pair<std::string, std::string>> ServerRows(const std::string& reply) {
  static const std::regex kRow("<TR><TD>([^<]*)</TD><TD><B>(.*?)</B></TD></TR>");
  std::vector<std::pair<std::string, std::string>> rows;
  // The whole reply is converted first, so labels compare as UTF-8. The lazy (.*?) makes each
  // value end at its first </B>.
  const std::string page = FromW(reply);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kRow); it != std::sregex_iterator();
       ++it) {
    // Group 1 is the label and group 2 the value.
    rows.emplace_back((*it)[1].str(), (*it)[2].str());
  }
  return rows;
}

std::string ServerValue(const std::string& reply, const std::string& label) {
  for (const auto& [name, value] : ServerRows(reply)) {
    // The first row with an equal label wins.
    if (name == label) return value;
  }
  return "<missing>";
}

std::vector<ClientRow> ClientRows(const std::string& reply) {
  static const std::regex kRow(
      "<TR BGCOLOR=\"(#[0-9A-F]{6})\"><TD><FONT FACE=\"COURIER\">([^<]*)</FONT></TD>"
      "<TD ALIGN=\"RIGHT\"><FONT FACE=\"COURIER\">([^<]*)</FONT></TD>"
      "<TD ALIGN=\"RIGHT\"><FONT FACE=\"COURIER\">([^<]*)</FONT></TD>"
      "<TD ALIGN=\"RIGHT\"><FONT FACE=\"COURIER\">([^<]*)</FONT></TD>"
      "<TD ALIGN=\"RIGHT\"><FONT FACE=\"COURIER\">([^<]*)</FONT></TD></TR>");
  std::vector<ClientRow> rows;
  // Unlike ServerRows, the raw reply is matched without conversion, so the six fields keep the
  // page's own bytes.
  for (auto it = std::sregex_iterator(reply.begin(), reply.end(), kRow);
       it != std::sregex_iterator(); ++it) {
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5], (*it)[6]});
  }
  return rows;
}

std::string AdminView::Command(const std::string& path) const {
  // An absolute-URI GET sent to the proxy itself, from the `admin` address. The proxy thus sees it
  // come from the administrator host.
  return proxy->Exchange(
      "GET http://" + admin + ":" + std::to_string(admin_port) + path + " HTTP/1.0\r\n\r\n", admin);
}

std::string AdminView::QuietServerPage() const {
  std::string page;
  // Refetches the page until the active-thread count reads "0" or 5 s pass. The last page fetched
  // is returned either way.
  WaitUntil(
      [&] {
        page = ServerPage();
        return ServerValue(page, "Активных потоков:") == "0";
      },
      5000);
  return page;
}

std::vector<std::string> AdminView::Counters() const {
  // One page is fetched, so all three counters come from the same moment.
  const std::string page = ServerPage();
  return {ServerValue(page, "Обработано запросов:"),
          ServerValue(page, "Получено из внешнего канала, байт:"),
          ServerValue(page, "Отослано клиентам, байт:")};
}

int32_t ExpectedPageKey(const std::string& url_text) {
  uint32_t crc = 0x17323217;
  for (char c : url_text) {
    // Only ASCII a–z are upper-cased, so 'a' (0x61) becomes 'A' (0x41); other bytes, Windows-1251
    // letters included, stay as they are.
    const unsigned char upper = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    uint32_t entry = (crc ^ upper) & 0xFF;
    // Works out the table entry for this byte by eight shifts of the reflected polynomial instead
    // of looking it up.
    for (int bit = 0; bit < 8; ++bit) entry = (entry & 1) ? (entry >> 1) ^ 0xEDB88320 : entry >> 1;
    crc = (crc >> 8) ^ entry;
  }
  // No final inversion. A key above 0x7FFFFFFF comes out negative.
  return static_cast<int32_t>(crc);
}

}  // namespace zelt::test
