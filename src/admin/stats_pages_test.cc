/*
 * Checks the exact bytes of the two statistics pages and of the replies RunAdminCommand writes.
 * The expected pages are put together separately from UTF-8 texts converted to Windows-1251 at run
 * time, with helpers that follow the page structure, so any change in order, markup or wording
 * shows as a mismatch. The fixture pins the clock, start time, counters and client table, and
 * fixed StatsSources functions give the cache and connection counts. TearDown restores the clock,
 * the counters, the client table and the cache mode, since all of them are process-wide.
 */
#include "admin/stats_pages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "access/client_table.h"
#include "admin/admin_commands.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/server_state.h"
#include "core/version_number.h"

namespace zelt {
namespace {

// The expected pages are built from their texts by the run-time converter,
// whose every byte core/code_page_test holds against the C library's.
std::string W(const std::string& utf8) { return Cp1251FromUtf8(utf8); }

// Follows AppendRow; both the label and the value go through W, since either may hold Cyrillic
// text.
std::string Row(const std::string& label, const std::string& value) {
  return "<TR><TD>" + W(label) + "</TD><TD><B>" + W(value) + "</B></TD></TR>";
}

// ZELT_VERSION joins "<BR>" as adjacent string literals before the std::string addition.
std::string Footer() {
  return W("Сервер: ZELT, версия ") + ZELT_VERSION "<BR>" + W("Разработка: команда Zelt<BR>") +
         "</CENTER></BODY></HTML>";
}

std::string ServerPage(const std::string& rows) {
  return "<HTML><BODY><CENTER>" + W("<H2>Статистика сервера</H2>") + "<P><HR><P></CENTER><TABLE>" +
         rows + "</TABLE><CENTER><P><HR><P>" + Footer();
}

std::string ClientPage(const std::string& rows) {
  return "<HTML><BODY><CENTER>" + W("<H2>Статистика клиентов</H2>") + "<P><HR><P><TABLE>" +
         W("<TR BGCOLOR=\"#FFCCFF\"><TH>Хост</TH><TH>Принято</TH><TH>Отослано</TH>"
           "<TH>Начало работы</TH><TH>Последнее обращение</TH></TR>") +
         rows + "</TABLE><P><HR><P>" + Footer();
}

// Builds one client row with the cells in the page's order: host, received, sent, first request,
// last request.
std::string ClientRow(const char* colour, const std::string& host, const std::string& received,
                      const std::string& sent, const std::string& started,
                      const std::string& last) {
  const std::string cell = "<TD ALIGN=\"RIGHT\"><FONT FACE=\"COURIER\">";
  return std::string("<TR BGCOLOR=\"") + colour + "\"><TD><FONT FACE=\"COURIER\">" + host +
         "</FONT></TD>" + cell + received + "</FONT></TD>" + cell + sent + "</FONT></TD>" + cell +
         started + "</FONT></TD>" + cell + last + "</FONT></TD></TR>";
}

double fake_now = 0;
double FakeClock() { return fake_now; }

// A negative count shows that int32 values are printed signed, not as unsigned.
int32_t DirSize() { return -5; }  // a wrapped 32-bit sum shows as it is
int32_t Objects() { return 17; }
int32_t Created() { return 4; }
int32_t Free() { return 3; }
// Passed to the overload that takes sources, so no real cache or database is touched.
constexpr StatsSources kSources{&DirSize, &Objects, &Created, &Free};

class StatsPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTest(&FakeClock);
    // 07.12.2026 19:28:32 is what the current-time row and the first client times show.
    fake_now = EncodeDate(2026, 12, 7) + EncodeTime(19, 28, 32, 0);
    ClearClientTable();
    ResetCounters();
    ServerState.ServerVersion = ZELT_VERSION;
    ServerState.StartTime = EncodeDate(2026, 12, 1) + EncodeTime(8, 5, 9, 0);
    ServerState.MaxSaveAge = EncodeTime(3, 0, 0, 0);
    // Three active threads show as 2, because the page leaves out the thread serving it.
    ServerState.ActiveThreads = 3;
    ServerState.RequestCount = 12;
    ServerState.ExternalBytes = 5000000000LL;  // above 2^32: shown in full
    // Exactly 2^32, also shown in full.
    ServerState.ClientBytes = 4294967296LL;
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    ClearClientTable();
    ResetCounters();
    // Tests set the cache mode, and the next test would otherwise inherit it.
    ServerState.Caching = 0;
  }

  // The seven rows before the caching row, the same in every mode; `hosts` is the expected value
  // of the host-count row.
  static std::string CommonRows(const std::string& hosts) {
    return Row("Текущее время на сервере:", "07.12.2026 19:28:32") +
           Row("Момент запуска сервера:", "01.12.2026 08:05:09") + Row("Активных потоков:", "2") +
           Row("Подключено хостов:", hosts) + Row("Обработано запросов:", "12") +
           Row("Получено из внешнего канала, байт:", "5000000000") +
           Row("Отослано клиентам, байт:", "4294967296");
  }
};

TEST_F(StatsPagesTest, ServerPageRowsByCacheMode) {
  const std::string age = Row("Время нахождения в кэше:", "03:00:00");
  const std::string objects = Row("Количество объектов в кэше:", "17");
  const struct {
    int32_t mode;
    std::string rows;
  } kModes[] = {
      {0, Row("Кэширование страниц:", "отключено")},
      {1, Row("Кэширование страниц:", "через файловую систему") + age +
              Row("Текущий размер кэша, байт:", "-5") + objects},
      {2, Row("Кэширование страниц:", "через SQL-базу данных") + age + objects +
              Row("Создано соединений с БД:", "4") + Row("Свободных соединений с БД:", "3")},
      // Any other mode caches nothing but still shows what "not 0" shows.
      {7, Row("Кэширование страниц:", "") + age + objects},
  };
  // Each mode is compared against the whole page, so extra, missing or reordered rows all fail.
  for (const auto& m : kModes) {
    ServerState.Caching = m.mode;
    EXPECT_EQ(BuildServerStatsPage(kSources), ServerPage(CommonRows("0") + m.rows))
        << "mode " << m.mode;
  }
}

TEST_F(StatsPagesTest, HostCountLinksToTheClientPage) {
  ServerState.Caching = 0;
  // Two distinct addresses make the count 2, shown as a link.
  RecordClientTraffic("127.0.0.7", 1, 1);
  RecordClientTraffic("127.0.0.8", 1, 1);
  EXPECT_EQ(BuildServerStatsPage(kSources), ServerPage(CommonRows("<A HREF=\"HostStat\">2</A>") +
                                                       Row("Кэширование страниц:", "отключено")));
}

TEST_F(StatsPagesTest, ClientPageInSlotOrderWithAlternatingColours) {
  // An empty table still gives the heading row and the footer.
  EXPECT_EQ(BuildClientStatsPage(), ClientPage(""));

  // Sent starts at 2^32 - 1, so a later 1 takes it to 0.
  RecordClientTraffic("127.0.0.7", 120, 4294967295u);
  // One second later, at 19:28:33, for the second client.
  fake_now += EncodeTime(0, 0, 1, 0);
  RecordClientTraffic("127.0.0.8", 75, 0);
  EXPECT_EQ(BuildClientStatsPage(),
            ClientPage(ClientRow("#FFFFFF", "127.0.0.7", "120", "4294967295", "07.12.2026 19:28:32",
                                 "07.12.2026 19:28:32") +
                       ClientRow("#FFFFCC", "127.0.0.8", "75", "0", "07.12.2026 19:28:33",
                                 "07.12.2026 19:28:33")));

  // Midnight of a new year checks both the date change and a 00:00:00 time.
  fake_now = EncodeDate(2027, 1, 2) + EncodeTime(0, 0, 0, 0);
  RecordClientTraffic("127.0.0.9", 1, 2);
  RecordClientTraffic("127.0.0.7", 1, 1);  // Sent wraps past 2^32 - 1
  EXPECT_EQ(BuildClientStatsPage(),
            ClientPage(ClientRow("#FFFFFF", "127.0.0.7", "121", "0", "07.12.2026 19:28:32",
                                 "02.01.2027 00:00:00") +
                       ClientRow("#FFFFCC", "127.0.0.8", "75", "0", "07.12.2026 19:28:33",
                                 "07.12.2026 19:28:33") +
                       ClientRow("#FFFFFF", "127.0.0.9", "1", "2", "02.01.2027 00:00:00",
                                 "02.01.2027 00:00:00")));
}

TEST_F(StatsPagesTest, FullClientTableGives512Rows) {
  for (int i = 0; i < kClientSlots + 3; ++i) {
    RecordClientTraffic("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1, 1);
  }
  const std::string page = BuildClientStatsPage();
  size_t rows = 0;
  // Counts rows by the prefix #FFFF, which both #FFFFFF and #FFFFCC have and the heading's #FFCCFF
  // lacks.
  for (size_t at = 0; (at = page.find("<TR BGCOLOR=\"#FFFF", at)) != std::string::npos; ++at) {
    ++rows;
  }
  EXPECT_EQ(rows, 512u);
  EXPECT_NE(page.find(">10.0.1.255<"), std::string::npos);
  EXPECT_EQ(page.find(">10.0.2.0<"), std::string::npos);
}

// What the administrator's browser receives for each command.
TEST_F(StatsPagesTest, RunAdminCommandWritesOneReply) {
  // The envelope WrapReply puts around each page; the Content-Length value follows it.
  const std::string envelope_head =
      "HTTP/1.0 200 OK\r\nServer: ZELT\r\nContent-Type: text/html\r\nContent-Length: ";
  const auto run = [](std::string_view command) {
    int fds[2];
    // A connected socket pair: the reply goes out through the stream on fds[0], and the test reads
    // whatever reaches fds[1].
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SocketConnection connection(fds[0]);
    TWinSocketStream stream(&connection, 20000);
    RunAdminCommand(command, stream);
    // The read loop below stops only when read returns 0 or fails, so the writing side must be
    // closed first.
    connection.CloseConnection();
    std::string received;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[1]);
    // A closed connection: the failed write is swallowed.
    RunAdminCommand(command, stream);
    return received;
  };
  const std::string client_page = ClientPage("");
  // The expected reply also carries an empty "Content:" header line before the blank line.
  EXPECT_EQ(run("/HOSTSTAT"), envelope_head + std::to_string(client_page.size()) +
                                  "\r\nContent:\r\n\r\n" + client_page);
  ServerState.Caching = 0;
  const std::string server_page =
      ServerPage(CommonRows("0") + Row("Кэширование страниц:", "отключено"));
  EXPECT_EQ(run("/MAINSTAT"), envelope_head + std::to_string(server_page.size()) +
                                  "\r\nContent:\r\n\r\n" + server_page);
  const std::string unknown =
      W("<HTML><BODY><H2>Ответ proxy-сервера: Ошибка</H2><HR><P>Неизвестная команда "
        "администратора.<P><HR><P><CENTER>") +
      Footer();
  // Commands match exactly: a trailing slash, a query, the root, lower case and an empty path all
  // get the unknown-command page.
  for (const char* other : {"/MAINSTAT/", "/MAINSTAT?x=1", "/", "/mainstat", ""}) {
    EXPECT_EQ(run(other),
              envelope_head + std::to_string(unknown.size()) + "\r\nContent:\r\n\r\n" + unknown)
        << other;
  }
}

}  // namespace
}  // namespace zelt
