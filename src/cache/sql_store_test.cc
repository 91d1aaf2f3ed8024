// The SQL page store against the real test server. Each test has a schema
// of its own and a pool of its own that opens connections on demand (no
// fill thread), so which connection serves which call is predictable.

#include "cache/sql_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "core/date_time.h"
#include "core/error.h"
#include "core/server_state.h"
#include "manybase/testing/pg_test_database.h"

namespace zelt {
namespace {

// The page URL of every page here but those of the URL cases.
constexpr char kPageUrl[] = "127.0.0.1:8080/page";

using test::TestSchema;

std::atomic<double> fake_now{0};
double FakeNow() { return fake_now.load(); }

double At(int hours, int minutes, int seconds = 0, int ms = 0) {
  return EncodeDate(2026, 12, 7) + EncodeTime(hours, minutes, seconds, ms);
}

// The PostgreSQL engine, counting the connections it opens.
class CountingEngine : public DbEngine {
 public:
  std::unique_ptr<DbConnection> Connect(const DbParams& params) override {
    ++opened;
    return PostgresEngine().Connect(params);
  }
  std::atomic<int> opened{0};
};

class SqlStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(schema_.Create(WithTable()));
    pool_ = std::make_unique<ConnectionPool>(&engine_, schema_.conninfo(), 0, "", "");
    ServerState.MaxSaveAge = EncodeTime(3, 0, 0, 0);
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    pool_.reset();
  }
  virtual bool WithTable() const { return true; }

  void SetClock(double now) {
    fake_now = now;
    SetClockForTest(&FakeNow);
  }

  // Rows as the test sees them directly: PageCrc and PageDate of each.
  std::vector<std::pair<int64_t, double>> Rows() {
    std::vector<std::pair<int64_t, double>> rows;
    for (int64_t id = 0;; ++id) {
      DbStatement select(
          "select PageCrc, PageDate from InetPages order by PageId offset :n limit 1");
      select.SetInt("n", static_cast<int32_t>(id));
      const DbRow row = schema_.admin().OpenFirstRow(select);
      if (row.empty()) return rows;
      rows.emplace_back(row.Find("PageCrc")->integer, row.Find("PageDate")->timestamp);
    }
  }

  TestSchema schema_;
  CountingEngine engine_;
  std::unique_ptr<ConnectionPool> pool_;
};

TEST_F(SqlStoreTest, PagesRoundTripByteForByte) {
  std::string every_byte;
  for (int b = 255; b >= 0; --b) every_byte += static_cast<char>(b);
  const struct {
    int32_t key;
    std::string page;
  } kPages[] = {
      {0x17323217, "x"},  // one byte
      {0, std::string(1, '\0')},
      {-1, std::string("HTTP/1.0 200 OK\r\n\r\n\0body\0\0", 26)},
      {std::numeric_limits<int32_t>::min(), every_byte},
      {std::numeric_limits<int32_t>::max(), std::string(999999, '\0')},
  };
  SetClock(At(10, 0, 0, 250));
  for (const auto& p : kPages) SqlStoreWrite(*pool_, p.key, kPageUrl, p.page);
  for (const auto& p : kPages) {
    std::string page;
    ASSERT_TRUE(SqlStoreRead(*pool_, p.key, kPageUrl, &page)) << p.key;
    EXPECT_TRUE(page == p.page) << "key " << p.key << ": " << page.size() << " bytes back, "
                                << p.page.size() << " stored";
  }
  std::string untouched = "left alone";
  EXPECT_FALSE(SqlStoreRead(*pool_, 12345, kPageUrl, &untouched));
  EXPECT_EQ(untouched, "left alone");
  EXPECT_EQ(SqlStoreCount(*pool_), 5);

  // Each row carries its key and the proxy's clock, unshifted by any time
  // zone.
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, kPages[i].key);
    EXPECT_NEAR(rows[i].second, At(10, 0, 0, 250), 0.1 / kMsPerDay);
  }
  EXPECT_EQ(engine_.opened, 1);  // one connection served everything, one call at a time
}

TEST_F(SqlStoreTest, EmptyTableDuplicateKeysAndPageIdZero) {
  std::string page;
  EXPECT_EQ(SqlStoreCount(*pool_), 0);
  EXPECT_FALSE(SqlStoreRead(*pool_, 7, kPageUrl, &page));

  // A key stored twice has two rows; a lookup serves one of them.
  SqlStoreWrite(*pool_, 7, kPageUrl, "first");
  SqlStoreWrite(*pool_, 7, kPageUrl, "second");
  EXPECT_EQ(SqlStoreCount(*pool_), 2);
  ASSERT_TRUE(SqlStoreRead(*pool_, 7, kPageUrl, &page));
  EXPECT_TRUE(page == "first" || page == "second") << page;

  // A row with PageId 0 is never found, whatever its key.
  schema_.admin().ExecuteText(
      "insert into InetPages(PageId, PageDate, PageBody, PageCrc) "
      "values (0, localtimestamp, 'zero', 77)");
  EXPECT_FALSE(SqlStoreRead(*pool_, 77, kPageUrl, &page));
  EXPECT_EQ(SqlStoreCount(*pool_), 3);
}

// Two URLs of one key each get a row of their own and are served only it;
// a row without a URL (an older proxy's, or one put in by hand) serves any
// URL of its key, after a URL's own row. Before, a lookup took the first row
// of the key, whoever's.
TEST_F(SqlStoreTest, EachUrlOfAKeyIsServedOnlyItsOwnRow) {
  SqlStoreWrite(*pool_, 21, "h/PAGE", "first URL's");
  std::string page = "untouched";
  EXPECT_FALSE(SqlStoreRead(*pool_, 21, "h/Page", &page));
  EXPECT_EQ(page, "untouched");
  SqlStoreWrite(*pool_, 21, "h/Page", "second URL's");
  ASSERT_TRUE(SqlStoreRead(*pool_, 21, "h/PAGE", &page));
  EXPECT_EQ(page, "first URL's");
  ASSERT_TRUE(SqlStoreRead(*pool_, 21, "h/Page", &page));
  EXPECT_EQ(page, "second URL's");
  EXPECT_EQ(schema_.admin()
                .OpenFirstRow(DbStatement("select string_agg(PageUrl, ' ' order by PageId) "
                                          "from InetPages where PageCrc = 21"))
                .at(0)
                .bytes,
            "h/PAGE h/Page");
  EXPECT_EQ(pool_->PageUrlColumn(), std::optional<bool>(true));  // looked up once, kept

  schema_.admin().ExecuteText(
      "insert into InetPages(PageDate, PageBody, PageCrc) values (localtimestamp, 'no URL', 21)");
  ASSERT_TRUE(SqlStoreRead(*pool_, 21, "h/page", &page));
  EXPECT_EQ(page, "no URL");
  ASSERT_TRUE(SqlStoreRead(*pool_, 21, "h/Page", &page));
  EXPECT_EQ(page, "second URL's");
}

// A table made before the column existed works as it always did: rows
// without URLs, each served for any URL of its key.
TEST_F(SqlStoreTest, TableWithoutTheUrlColumnStoresAndServesAsBefore) {
  schema_.admin().ExecuteText("alter table InetPages drop column PageUrl");
  SqlStoreWrite(*pool_, 22, "h/PAGE", "stored");
  std::string page;
  ASSERT_TRUE(SqlStoreRead(*pool_, 22, "h/PAGE", &page));
  EXPECT_EQ(page, "stored");
  ASSERT_TRUE(SqlStoreRead(*pool_, 22, "h/Page", &page));
  EXPECT_EQ(page, "stored");
  EXPECT_EQ(SqlStoreCount(*pool_), 1);
  EXPECT_EQ(pool_->PageUrlColumn(), std::optional<bool>(false));
}

TEST_F(SqlStoreTest, PurgeDeletesRowsOlderThanMaxSaveAgeAndKeepsOneExactlyThatOld) {
  SetClock(At(10, 0));
  SqlStoreWrite(*pool_, 1, kPageUrl, "stored at 10:00");
  SetClock(At(10, 5));
  SqlStoreWrite(*pool_, 2, kPageUrl, "stored at 10:05");

  std::string page;
  SetClock(At(12, 55));
  PurgeExpiredPages(*pool_, NoConnection::kIgnore);
  EXPECT_EQ(SqlStoreCount(*pool_), 2);

  SetClock(At(13, 0));  // the 10:00 row is exactly MaxSaveAge old
  PurgeExpiredPages(*pool_, NoConnection::kIgnore);
  EXPECT_EQ(SqlStoreCount(*pool_), 2);

  SetClock(At(13, 4));  // no purge since 13:00: an old page is still served
  EXPECT_TRUE(SqlStoreRead(*pool_, 1, kPageUrl, &page));

  SetClock(At(13, 0, 0, 1));
  PurgeExpiredPages(*pool_, NoConnection::kIgnore);
  EXPECT_FALSE(SqlStoreRead(*pool_, 1, kPageUrl, &page));
  EXPECT_TRUE(SqlStoreRead(*pool_, 2, kPageUrl, &page));

  SetClock(At(13, 5, 0, 1));
  PurgeExpiredPages(*pool_, NoConnection::kRaise);
  EXPECT_EQ(SqlStoreCount(*pool_), 0);
}

class SqlStoreWithoutTableTest : public SqlStoreTest {
 protected:
  bool WithTable() const override { return false; }
};

// Every operation fails inside the database; the connection must still
// reach the next borrower usable, open transaction rolled back.
TEST_F(SqlStoreWithoutTableTest, EverythingMissesAndTheConnectionStaysUsable) {
  std::string page = "left alone";
  EXPECT_FALSE(SqlStoreRead(*pool_, 1, kPageUrl, &page));
  EXPECT_EQ(page, "left alone");
  SqlStoreWrite(*pool_, 1, kPageUrl, "not stored");
  EXPECT_EQ(SqlStoreCount(*pool_), 0);
  EXPECT_NO_THROW(PurgeExpiredPages(*pool_, NoConnection::kRaise));  // connected: silent
  EXPECT_EQ(pool_->FreeConnectionCount(), 1);

  // The table appears (an administrator loads the schema): the very same
  // connection now stores and serves.
  ASSERT_NO_FATAL_FAILURE(schema_.LoadPageTable());
  SqlStoreWrite(*pool_, 1, kPageUrl, "stored");
  ASSERT_TRUE(SqlStoreRead(*pool_, 1, kPageUrl, &page));
  EXPECT_EQ(page, "stored");
  EXPECT_EQ(engine_.opened, 1);
  EXPECT_EQ(pool_->CreatedConnectionCount(), 1);
}

TEST_F(SqlStoreWithoutTableTest, PageBodyThatIsNotABlobIsAMiss) {
  schema_.admin().ExecuteText(
      "create table InetPages (PageId integer, PageDate timestamp, PageBody text, "
      "PageCrc integer); insert into InetPages values (1, localtimestamp, 'text body', 5)");
  std::string page;
  EXPECT_FALSE(SqlStoreRead(*pool_, 5, kPageUrl, &page));
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(SqlStoreCount(*pool_), 1);
}

TEST_F(SqlStoreTest, ConnectionKilledByTheServerIsReplaced) {
  SqlStoreWrite(*pool_, 9, kPageUrl, "before");
  int64_t pid;
  {
    PooledConnection connection(*pool_);
    pid = connection->OpenFirstRow(DbStatement("select pg_backend_pid()")).at(0).integer;
  }
  DbStatement kill("select pg_terminate_backend(:pid, 5000)");  // waits until it is gone
  kill.SetInt("pid", static_cast<int32_t>(pid));
  schema_.admin().OpenFirstRow(kill);

  std::string page;
  ASSERT_TRUE(SqlStoreRead(*pool_, 9, kPageUrl, &page));  // the first call after already works
  EXPECT_EQ(page, "before");
  EXPECT_EQ(engine_.opened, 2);
  EXPECT_EQ(pool_->CreatedConnectionCount(), 1);
}

TEST_F(SqlStoreTest, ManyThreadsStoreAndReadAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kPagesEach = 20;
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPagesEach; ++n) {
        const int32_t key = t * 1000 + n;
        const std::string body = "page " + std::to_string(key) + std::string(n, '\0');
        SqlStoreWrite(*pool_, key, kPageUrl, body);
        std::string page;
        if (!SqlStoreRead(*pool_, key, kPageUrl, &page) || page != body) ++misses;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(SqlStoreCount(*pool_), kThreads * kPagesEach);
  EXPECT_LE(pool_->CreatedConnectionCount(), kThreads);
  EXPECT_EQ(pool_->FreeConnectionCount(), pool_->CreatedConnectionCount());
}

TEST_F(SqlStoreTest, UnreachableDatabaseIsAMissAndOnlyTheStartupPurgeSaysSo) {
  // A bound socket that does not listen: connections to it are refused.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ConnectionPool dead(
      &engine_,
      "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) + " dbname=zelt_test", 0,
      "SYSDBA", "bfgkbsxzp");

  std::string page = "left alone";
  EXPECT_FALSE(SqlStoreRead(dead, 1, kPageUrl, &page));
  EXPECT_EQ(page, "left alone");
  SqlStoreWrite(dead, 1, kPageUrl, "lost");
  EXPECT_EQ(SqlStoreCount(dead), 0);
  EXPECT_NO_THROW(PurgeExpiredPages(dead, NoConnection::kIgnore));
  try {
    PurgeExpiredPages(dead, NoConnection::kRaise);
    ADD_FAILURE() << "the start-up purge must report the database's message";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dead.CreatedConnectionCount(), 0);
  ::close(s);
}

}  // namespace
}  // namespace zelt
