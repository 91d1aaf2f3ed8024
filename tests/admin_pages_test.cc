// The administrator's pages over the network, from the administrator's
// loopback address and from others, checked byte for byte against pages
// built here from their texts (moments masked).

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/version_number.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"

namespace zelt::test {
namespace {

const std::string kAdminSection = "[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n";
// Every moment on the pages is masked to this text, so a page and its expected copy compare equal
// at any time.
constexpr char kAnyMoment[] = "01.01.2000 00:00:00";  // same length as every moment

std::string Row(const std::string& label, const std::string& value) {
  return "<TR><TD>" + W(label) + "</TD><TD><B>" + W(value) + "</B></TD></TR>";
}

std::string Footer() {
  return W("Сервер: ZELT, версия ") + ZELT_VERSION "<BR>" + W("Разработка: команда Zelt<BR>") +
         "</CENTER></BODY></HTML>";
}

// Rows in page order: current time, start moment, active threads (0 on the quiet page), connected
// hosts, then whatever the caller passes for counters and cache.
std::string ServerPage(const std::string& hosts, const std::string& counters_and_cache) {
  return ExpectedReply("<HTML><BODY><CENTER>" + W("<H2>Статистика сервера</H2>") +
                       "<P><HR><P></CENTER><TABLE>" + Row("Текущее время на сервере:", kAnyMoment) +
                       Row("Момент запуска сервера:", kAnyMoment) + Row("Активных потоков:", "0") +
                       Row("Подключено хостов:", hosts) + counters_and_cache +
                       "</TABLE><CENTER><P><HR><P>" + Footer());
}

// The three counter rows: requests handled, bytes from the outside, bytes sent to clients.
std::string Counters(int requests, long long external, long long client) {
  return Row("Обработано запросов:", std::to_string(requests)) +
         Row("Получено из внешнего канала, байт:", std::to_string(external)) +
         Row("Отослано клиентам, байт:", std::to_string(client));
}

std::string ClientPage(const std::string& rows) {
  return ExpectedReply("<HTML><BODY><CENTER>" + W("<H2>Статистика клиентов</H2>") +
                       "<P><HR><P><TABLE>" +
                       W("<TR BGCOLOR=\"#FFCCFF\"><TH>Хост</TH><TH>Принято</TH><TH>Отослано</TH>"
                         "<TH>Начало работы</TH><TH>Последнее обращение</TH></TR>") +
                       rows + "</TABLE><P><HR><P>" + Footer());
}

// One client row: the host, then four right-aligned cells for received bytes, sent bytes and two
// moments.
std::string ClientRowHtml(const char* colour, const std::string& host, size_t received,
                          size_t sent) {
  const std::string cell = "<TD ALIGN=\"RIGHT\"><FONT FACE=\"COURIER\">";
  return std::string("<TR BGCOLOR=\"") + colour + "\"><TD><FONT FACE=\"COURIER\">" + host +
         "</FONT></TD>" + cell + std::to_string(received) + "</FONT></TD>" + cell +
         std::to_string(sent) + "</FONT></TD>" + cell + kAnyMoment + "</FONT></TD>" + cell +
         kAnyMoment + "</FONT></TD></TR>";
}

// The row count grows with the cache mode: 8 rows with caching off (4 fixed, 3 counters, 1 cache
// mode), 11 with file caching (3 more: age, size, objects), and 12 in SQL mode.
TEST(AdminPagesTest, ServerPageInEachCacheMode) {
  const std::string off = Row("Кэширование страниц:", "отключено");
  {
    ProxyUnderTest proxy(kAdminSection);
    ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
    const std::string page = AdminView{&proxy}.QuietServerPage();
    EXPECT_EQ(MaskMoments(page), MaskMoments(ServerPage("0", Counters(0, 0, 0) + off)));
    EXPECT_EQ(ServerRows(page).size(), 8u);
  }
  {
    ProxyUnderTest proxy(kAdminSection, "Caching=1\nMaxSaveAge=01:02:03\n");
    ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
    const std::string page = AdminView{&proxy}.QuietServerPage();
    EXPECT_EQ(MaskMoments(page),
              MaskMoments(ServerPage(
                  "0", Counters(0, 0, 0) + Row("Кэширование страниц:", "через файловую систему") +
                           Row("Время нахождения в кэше:", "01:02:03") +
                           Row("Текущий размер кэша, байт:", "0") +
                           Row("Количество объектов в кэше:", "0"))));
    EXPECT_EQ(ServerRows(page).size(), 11u);
  }
}

// In SQL mode the object count and the pool counts change while the fill
// thread works, so their digits are masked.
TEST(SqlAdminPagesTest, ServerPageInSqlMode) {
  // ZELT_TEST_PG, when set and not empty, names the database; otherwise a local server on port
  // 55432 is used.
  const char* server = std::getenv("ZELT_TEST_PG");
  const std::string conninfo = server != nullptr && *server != '\0'
                                   ? server
                                   : "host=127.0.0.1 port=55432 user=postgres dbname=zelt_test";
  ProxyUnderTest proxy(kAdminSection + "[SQL]\nAlias=" + conninfo +
                           "\nUser=postgres\nPassword=unused\nConnections=2\n",
                       "Caching=2\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string page = AdminView{&proxy}.QuietServerPage();
  // Matches the digits of a row's value and keeps its tags, so only the number turns into N.
  const std::regex counts("(</TD><TD><B>)\\d+(</B></TD></TR>)");
  const auto mask_counts = [&](const std::string& text) {
    // Only the three last rows: the others have fixed values here.
    const size_t from = text.find(W("Количество объектов в кэше:"));
    if (from == std::string::npos) return text;
    // The rows before the object count stay unmasked, so a wrong fixed value still fails.
    return text.substr(0, from) + std::regex_replace(text.substr(from), counts, "$1N$2");
  };
  const std::string expected = ServerPage(
      "0", Counters(0, 0, 0) + Row("Кэширование страниц:", "через SQL-базу данных") +
               Row("Время нахождения в кэше:", "03:00:00") +
               Row("Количество объектов в кэше:", "0") + Row("Создано соединений с БД:", "0") +
               Row("Свободных соединений с БД:", "0"));
  // Masking changes the length of the body, so compare the bodies.
  const auto body = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n")); };
  EXPECT_EQ(mask_counts(MaskMoments(body(page))), mask_counts(MaskMoments(body(expected))));
  EXPECT_EQ(ServerRows(page).size(), 12u);
}

TEST(AdminPagesTest, ClientPageAsClientsArrive) {
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n0123456789";
  TestOrigin origin(TestOrigin::Fixed(answer));
  ProxyUnderTest proxy(kAdminSection);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};
  EXPECT_EQ(MaskMoments(admin.ClientPage()), MaskMoments(ClientPage("")));

  const std::string request = ProxyRequest("GET", origin.port(), "/page");
  ASSERT_EQ(proxy.Exchange(request, "127.0.0.7"), answer);
  EXPECT_EQ(MaskMoments(admin.ClientPage()),
            MaskMoments(
                ClientPage(ClientRowHtml("#FFFFFF", "127.0.0.7", request.size(), answer.size()))));

  ASSERT_EQ(proxy.Exchange(request, "127.0.0.8"), answer);
  ASSERT_EQ(proxy.Exchange(request, "127.0.0.9"), answer);
  ASSERT_EQ(proxy.Exchange(request, "127.0.0.7"), answer);
  const std::string three =
      ClientPage(ClientRowHtml("#FFFFFF", "127.0.0.7", 2 * request.size(), 2 * answer.size()) +
                 ClientRowHtml("#FFFFCC", "127.0.0.8", request.size(), answer.size()) +
                 ClientRowHtml("#FFFFFF", "127.0.0.9", request.size(), answer.size()));
  EXPECT_EQ(MaskMoments(admin.ClientPage()), MaskMoments(three));
  // The link of the server page, spelled as a browser resolves it, and
  // other spellings of the command.
  for (const char* path : {"/HostStat", "/hoststat"}) {
    // The command name matches without regard to case.
    EXPECT_EQ(MaskMoments(admin.Command(path)), MaskMoments(three)) << path;
  }
  const std::string server = admin.ServerPage();
  // The host count on the server page is a link to the client page.
  EXPECT_EQ(ServerValue(server, "Подключено хостов:"), "<A HREF=\"HostStat\">3</A>");
  // First request before last; a moment of today either way.
  const std::vector<ClientRow> rows = ClientRows(admin.ClientPage());
  ASSERT_EQ(rows.size(), 3u);
  // Only the shape of the moment is checked, dd.mm.yyyy hh:mm:ss, because its value depends on
  // when the test runs.
  EXPECT_TRUE(std::regex_match(rows[0].started,
                               std::regex("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d")));
}

TEST(AdminPagesTest, CommandsRightsAndNoSideEffects) {
  TestOrigin origin(TestOrigin::Fixed("HTTP/1.0 200 OK\r\n\r\nx"));
  ProxyUnderTest proxy(kAdminSection);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};
  // 20 bytes is the whole fixed answer: 17 for the status line, 2 for the blank line, 1 for the
  // body.
  ASSERT_EQ(proxy.Exchange(ProxyRequest("GET", origin.port(), "/"), "127.0.0.7").size(), 20u);
  // The administrator's address on another port is an ordinary request.
  const int closed_port = FreePort();
  EXPECT_EQ(proxy.Exchange("GET http://127.0.0.5:" + std::to_string(closed_port) +
                               "/MAINSTAT HTTP/1.0\r\n\r\n",
                           "127.0.0.5"),
            ExpectedErrorReply(
                ExpectedUnreachable("/MAINSTAT", "127.0.0.5", closed_port, kDirectRoute), true));
  // Two requests are counted: the origin request and the one to the closed port. Each byte counter
  // holds 20, the one origin answer.
  EXPECT_EQ(admin.Counters(), (std::vector<std::string>{"2", "20", "20"}));
  const std::string server_before = MaskMoments(admin.QuietServerPage());
  const std::string clients_before = MaskMoments(admin.ClientPage());

  const std::string unknown = ExpectedErrorReply("Неизвестная команда администратора.");
  // Only the exact command names are accepted: a trailing slash, the root, a query or an extra
  // letter gives the unknown-command page.
  for (const char* path : {"/MAINSTAT/", "/", "/MAINSTAT?x=1", "/HOSTSTATS"}) {
    EXPECT_EQ(admin.Command(path), unknown) << path;
  }
  const std::string no_rights = ExpectedErrorReply("Ваш компьютер не имеет прав администратора.");
  for (const char* source : {"127.0.0.1", "127.0.0.6", "127.0.0.50"}) {
    EXPECT_EQ(proxy.Exchange("GET http://127.0.0.5:33333/MAINSTAT HTTP/1.0\r\n\r\n", source),
              no_rights)
        << source;
  }
  // No administrator request, answered or refused, moved a counter or a
  // client record.
  EXPECT_EQ(MaskMoments(admin.QuietServerPage()), server_before);
  EXPECT_EQ(MaskMoments(admin.ClientPage()), clients_before);
}

// Fills the client table past its size: 512 rows are kept, and the next address is served but not
// recorded.
TEST(AdminPagesTest, FullClientTableFromFiveHundredTwelveAddresses) {
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\nhi";
  TestOrigin origin(TestOrigin::Fixed(answer));
  ProxyUnderTest proxy(kAdminSection);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string request = ProxyRequest("GET", origin.port(), "/");
  std::vector<std::string> sources;
  for (int i = 0; i < 513; ++i) {
    sources.push_back("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
  }
  for (const std::string& source : sources) {
    ASSERT_EQ(proxy.Exchange(request, source), answer) << source;
  }
  const AdminView admin{&proxy};
  const std::vector<ClientRow> rows = ClientRows(admin.ClientPage());
  ASSERT_EQ(rows.size(), 512u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].host, sources[i]);
    // Colours alternate by row position, white for even rows and light yellow for odd ones.
    EXPECT_EQ(rows[i].colour, i % 2 == 0 ? "#FFFFFF" : "#FFFFCC");
    EXPECT_EQ(rows[i].received, std::to_string(request.size()));
    EXPECT_EQ(rows[i].sent, std::to_string(answer.size()));
  }
  // The 513th address was served but not recorded.
  const std::string server = admin.ServerPage();
  EXPECT_EQ(ServerValue(server, "Подключено хостов:"), "<A HREF=\"HostStat\">512</A>");
  // The request counter includes the 513th request, although the host count stops at 512.
  EXPECT_EQ(ServerValue(server, "Обработано запросов:"), "513");
}

}  // namespace
}  // namespace zelt::test
