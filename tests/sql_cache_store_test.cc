// The real program with the SQL cache (Caching=2) against the test
// PostgreSQL server: pages stored as rows and served from them, shared by
// two proxies, purged at start and on the clear timer; a missing table or an
// unreachable database.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sql_cache_fixture.h"

namespace zelt::test {
namespace {

using namespace std::string_literals;
using test::TestSchema;

constexpr double kMinute = 1.0 / (24 * 60);
constexpr double kThreeHours = 3.0 / 24;

class SqlCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(schema_.Create(WithTable()));
    user_ = ServerUser(schema_.admin());
  }
  virtual bool WithTable() const { return true; }

  TestSchema schema_;
  std::string user_;
};

TEST_F(SqlCacheTest, GetIsStoredAsARowAndServedWithTheOriginStopped) {
  const std::string kAnswers[] = {
      "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n"s + std::string("\0a\0b\r\n\0", 7),
      "x",  // one byte
  };
  SqlZelt zelt(schema_.conninfo(), user_);
  ASSERT_TRUE(zelt.listening()) << zelt.process().Stderr();
  for (const std::string& answer : kAnswers) {
    auto origin = std::make_unique<TestOrigin>(TestOrigin::Fixed(answer));
    const int origin_port = origin->port();
    const std::string path = "/page-" + std::to_string(answer.size());
    ASSERT_EQ(zelt.Get(origin_port, path), answer);
    ASSERT_TRUE(WaitUntil([&] { return RowsWithBody(schema_.admin(), answer) == 1; }, 10000))
        << "no row holds the answer of " << answer.size() << " bytes";

    origin.reset();  // the origin is gone: only the cache can answer now
    EXPECT_EQ(zelt.Get(origin_port, path), answer);
    EXPECT_EQ(RowsWithBody(schema_.admin(), answer), 1);  // served, not stored again
  }
  EXPECT_EQ(zelt.process().Stop(), 0) << zelt.process().Stderr();
}

TEST_F(SqlCacheTest, TwoProxiesOnOneDatabaseServeEachOthersPages) {
  SqlZelt first(schema_.conninfo(), user_);
  SqlZelt second(schema_.conninfo(), user_);
  ASSERT_TRUE(first.listening()) << first.process().Stderr();
  ASSERT_TRUE(second.listening()) << second.process().Stderr();
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\nshared page";
  auto origin = std::make_unique<TestOrigin>(TestOrigin::Fixed(answer));
  const int origin_port = origin->port();
  ASSERT_EQ(first.Get(origin_port, "/shared"), answer);
  ASSERT_TRUE(WaitUntil([&] { return RowsWithBody(schema_.admin(), answer) == 1; }, 10000));
  origin.reset();
  EXPECT_EQ(second.Get(origin_port, "/shared"), answer);
  // The key folds case, the URL does not: the path in other case is another
  // URL, which gets nothing of this one's.
  EXPECT_NE(second.Get(origin_port, "/SHARED"), answer);
}

TEST_F(SqlCacheTest, ExpiredRowsArePurgedAtStartAndOnTheClearTimer) {
  InsertRowAged(schema_.admin(), kThreeHours + kMinute, 1, "expired before start");
  InsertRowAged(schema_.admin(), kThreeHours - 10 * kMinute, 2, "young at start");
  SqlZelt zelt(schema_.conninfo(), user_, "ClearTimer=500\n");
  ASSERT_TRUE(zelt.listening()) << zelt.process().Stderr();
  // The first purge runs before the port opens.
  EXPECT_EQ(RowsWithBody(schema_.admin(), "expired before start"), 0);
  EXPECT_EQ(RowsWithBody(schema_.admin(), "young at start"), 1);

  InsertRowAged(schema_.admin(), kThreeHours + kMinute, 3, "expired while running");
  EXPECT_TRUE(WaitUntil([&] { return RowsWithBody(schema_.admin(), "expired while running") == 0; },
                        10000));
  EXPECT_EQ(RowsWithBody(schema_.admin(), "young at start"), 1);
}

// The answer to `request` through the proxy on `port`, and whether the
// proxy ended it (closed the connection) rather than fell silent for 10 s.
struct Fetched {
  std::string answer;
  bool ended = false;
};
Fetched Fetch(int port, const std::string& request) {
  Fetched fetched;
  const int fd = ConnectFrom(port);
  if (fd < 0 || !SendAll(fd, request)) return fetched;
  char chunk[4096];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      fetched.ended = n == 0;
      break;
    }
    fetched.answer.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return fetched;
}

// A database busy elsewhere holds up the page's insert. The browser still
// gets the end of its answer at once, and the next request for the page is
// answered with it meanwhile, without asking the origin again.
TEST_F(SqlCacheTest, ClientDoesNotWaitForABusyDatabaseAndThePageIsServedMeanwhile) {
  SqlZelt zelt(schema_.conninfo(), user_);
  ASSERT_TRUE(zelt.listening()) << zelt.process().Stderr();
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\npage stored while the table is locked";
  TestOrigin origin(TestOrigin::Fixed(answer));
  const std::string request = ProxyRequest("GET", origin.port(), "/busy");
  schema_.admin().ExecuteText("BEGIN");
  schema_.admin().ExecuteText("LOCK TABLE InetPages IN EXCLUSIVE MODE");  // inserts wait

  const Fetched first = Fetch(zelt.port(), request);
  EXPECT_EQ(first.answer, answer);
  EXPECT_TRUE(first.ended) << "the client waited for the store";
  const Fetched second = Fetch(zelt.port(), request);
  EXPECT_EQ(second.answer, answer);
  EXPECT_TRUE(second.ended);
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(RowsWithBody(schema_.admin(), answer), 0);

  schema_.admin().ExecuteText("COMMIT");
  EXPECT_TRUE(WaitUntil([&] { return RowsWithBody(schema_.admin(), answer) == 1; }, 10000));
  EXPECT_EQ(zelt.Get(origin.port(), "/busy"), answer);
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(zelt.process().Stop(), 0) << zelt.process().Stderr();
}

class SqlCacheWithoutTableTest : public SqlCacheTest {
 protected:
  bool WithTable() const override { return false; }
};

TEST_F(SqlCacheWithoutTableTest, EveryLookupMissesAndTheProxyKeepsRelaying) {
  SqlZelt zelt(schema_.conninfo(), user_, "ClearTimer=300\n");
  ASSERT_TRUE(zelt.listening()) << zelt.process().Stderr();
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\nfrom the origin";
  TestOrigin origin(TestOrigin::Fixed(answer));
  // Each failed store leaves nothing: the origin is asked again. (A request
  // that comes while the failing insert still runs is answered with the
  // page on its way, as with a table.)
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          EXPECT_EQ(zelt.Get(origin.port(), "/same"), answer);
          return origin.connections() == n;
        },
        5000))
        << n;
  }
  EXPECT_TRUE(zelt.process().Running());
  EXPECT_EQ(zelt.process().Stop(), 0) << zelt.process().Stderr();
}

TEST_F(SqlCacheTest, UnreachableDatabaseStopsStartUpWithItsMessage) {
  const int closed_port = FreePort();
  SqlZelt zelt("host=127.0.0.1 port=" + std::to_string(closed_port) + " dbname=zelt_test", user_,
               "", /*listen_timeout_ms=*/0);
  EXPECT_TRUE(zelt.process().WaitForStderr("refused")) << zelt.process().Stderr();
  EXPECT_FALSE(zelt.process().WaitListening(zelt.port(), 300));
  // A console start-up that stopped half way ends with status 1.
  EXPECT_TRUE(WaitUntil([&] { return !zelt.process().Running(); }, 10000));
  EXPECT_EQ(zelt.process().ExitStatus(), 1);
  EXPECT_EQ(zelt.process().ReadIni().find("ShowTimer"), std::string::npos);  // stopped before
}

TEST_F(SqlCacheTest, FirstStartInSqlModeAddsTheSqlKeysInOrder) {
  ZeltProcess zelt;
  const int port = FreePort();
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) + "\nCaching=2\n");
  // The default alias names a libpq service; there is no service file.
  zelt.Start({}, {{"PGSERVICEFILE", zelt.config_dir() + "/no_pg_service.conf"},
                  {"PGSYSCONFDIR", zelt.config_dir()}});
  EXPECT_TRUE(zelt.WaitForStderr("service")) << zelt.Stderr();
  const std::string ini = zelt.ReadIni();
  const size_t sql =
      ini.find("[SQL]\nUser=SYSDBA\nPassword=bfgkbsxzp\nAlias=zelt\nConnections=32\n");
  EXPECT_NE(sql, std::string::npos) << ini;
  EXPECT_FALSE(zelt.WaitListening(port, 500));
}

}  // namespace
}  // namespace zelt::test
