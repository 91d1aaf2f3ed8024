#include "support/proxy_fixture.h"

#include <iconv.h>

#include <fstream>
#include <sstream>

#include "support/loopback.h"

namespace zelt::test {
namespace {

std::string Convert(const char* to, const char* from, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no converter>";
  std::string in = text;
  std::string out(text.size() * 4 + 4, '\0');
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t status = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (status == static_cast<size_t>(-1)) return "<unconvertible>";
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

std::string W(const std::string& utf8) { return Convert("CP1251", "UTF-8", utf8); }
std::string FromW(const std::string& cp1251) { return Convert("UTF-8", "CP1251", cp1251); }

std::string ExpectedReply(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nServer: ZELT\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent:\r\n\r\n" + body;
}

std::string ExpectedErrorReply(const std::string& message, bool message_is_cp1251) {
  return ExpectedReply(W("<HTML><BODY><H2>Ответ proxy-сервера: Ошибка</H2><HR><P>") +
                       (message_is_cp1251 ? message : W(message)) + "<P><HR><P><CENTER>" +
                       W("Сервер: ZELT, версия ") + "1.0.0.289<BR>" +
                       W("Разработка: команда Zelt<BR>") + "</CENTER></BODY></HTML>");
}

std::string ExpectedUnreachable(const std::string& path, const std::string& host, int port,
                                const std::string& route) {
  return W("Запрашиваемая страница \"<B>") + path + W("</B>\" с сервера \"<B>") + host +
         W("</B>\" через порт <B>") + std::to_string(port) +
         W("</B> не может быть получена.<P>Используемый метод получения страницы: <B>") +
         W(route) +
         W("</B><P>Возможные причины:<UL><LI>неправильно указано имя сервера или страницы;"
           "<LI>нужный Вам сервер временно не работает;<LI>не работает внешний канал.</UL>");
}

ProxyUnderTest::ProxyUnderTest(const std::string& sections, const std::string& options)
    : port_(FreePort()) {
  process_.WriteIni("[Options]\nPort=" + std::to_string(port_) + "\nCaching=0\n" + options +
                    sections);
  process_.Start();
  listening_ = process_.WaitListening(port_);
}

ProxyUnderTest::~ProxyUnderTest() { process_.Stop(); }

std::string ProxyUnderTest::Exchange(const std::string& request, const std::string& source) const {
  return test::Exchange(port_, request, source);
}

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
  return 0;
}

}  // namespace zelt::test
