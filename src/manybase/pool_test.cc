// The pool's slot logic against an in-process engine whose connections
// cost nothing and fail on command. The PostgreSQL side is db_engine_test.

#include "manybase/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/error.h"

namespace zelt {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Polls `condition` every 10 ms for up to `deadline`.
template <typename Condition>
bool WaitUntil(Condition condition, milliseconds deadline = milliseconds(5000)) {
  const auto end = steady_clock::now() + deadline;
  while (!condition()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

class FakeEngine;

class FakeConnection : public DbConnection {
 public:
  FakeConnection(FakeEngine* engine, std::string name) : engine_(engine), name_(std::move(name)) {}
  ~FakeConnection() override;

  DbRow OpenFirstRow(const DbStatement&) override { return DbRow(); }
  int64_t Execute(const DbStatement&) override { return 0; }
  void ExecuteText(std::string_view) override {}
  void Begin() override { in_transaction = true; }
  void Commit() override { in_transaction = false; }
  void Rollback() override { in_transaction = false; }
  bool Broken() override { return broken; }
  bool InTransaction() override { return in_transaction; }

  const std::string& name() const { return name_; }
  std::atomic<bool> broken{false};
  std::atomic<bool> in_transaction{false};

 private:
  FakeEngine* const engine_;
  const std::string name_;
};

// Accepts `accept_left` opens (all when negative), then refuses with
// "connection refused". While `hold_opens` is set, an open waits until it is
// cleared: a server that is slow to answer.
class FakeEngine : public DbEngine {
 public:
  std::unique_ptr<DbConnection> Connect(const DbParams& params) override {
    ++attempts;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_opens_; });
      --waiting_;
      last_params_ = params;
    }
    if (accept_left.load() == 0) throw DatabaseError("connection refused");
    if (accept_left.load() > 0) --accept_left;
    ++opened;
    return std::make_unique<FakeConnection>(this, params.name);
  }

  void HoldOpens(bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_opens_ = hold;
    cv_.notify_all();
  }
  bool WaitForHeldOpen() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return waiting_ > 0; });
  }

  std::atomic<int> accept_left{-1};
  std::atomic<int> attempts{0};
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};

  DbParams last_params() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_params_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_opens_ = false;
  int waiting_ = 0;
  DbParams last_params_;
};

FakeConnection::~FakeConnection() { ++engine_->closed; }

FakeConnection* Fake(DbConnection* connection) { return static_cast<FakeConnection*>(connection); }

TEST(ConnectionPoolTest, FillThreadOpensTheTargetAndLendsTheLowestIdleFirst) {
  FakeEngine engine;
  ConnectionPool pool(&engine, "zelt", 3, "SYSDBA", "bfgkbsxzp");
  pool.Start();
  ASSERT_TRUE(WaitUntil([&] { return pool.CreatedConnectionCount() == 3; }));
  EXPECT_EQ(pool.FreeConnectionCount(), 3);
  // One more pause and the thread sees the target reached: no fourth open.
  std::this_thread::sleep_for(kFillPause + milliseconds(200));
  EXPECT_EQ(engine.opened, 3);
  const DbParams params = engine.last_params();
  EXPECT_EQ(params.alias, "zelt");
  EXPECT_EQ(params.user, "SYSDBA");
  EXPECT_EQ(params.password, "bfgkbsxzp");

  DbConnection* first = pool.AcquireConnection();
  DbConnection* second = pool.AcquireConnection();
  EXPECT_EQ(pool.SlotOf(first), 1);
  EXPECT_EQ(Fake(first)->name(), "data1");
  EXPECT_EQ(pool.SlotOf(second), 2);
  EXPECT_EQ(pool.FreeConnectionCount(), 1);
  pool.ReleaseConnection(first);
  EXPECT_EQ(pool.AcquireConnection(), first);  // given back: lent again before slot 3
  pool.ReleaseConnection(first);
  pool.ReleaseConnection(second);
  EXPECT_EQ(pool.FreeConnectionCount(), 3);
  EXPECT_EQ(pool.CreatedConnectionCount(), 3);
}

TEST(ConnectionPoolTest, BorrowerOpensItsOwnSlotWhenNoneIsIdle) {
  FakeEngine engine;
  ConnectionPool pool(&engine, "zelt", 0, "u", "p");  // never started: no fill thread
  DbConnection* first = pool.AcquireConnection();
  DbConnection* second = pool.AcquireConnection();
  EXPECT_EQ(pool.SlotOf(first), 1);
  EXPECT_EQ(pool.SlotOf(second), 2);
  EXPECT_EQ(pool.CreatedConnectionCount(), 2);
  EXPECT_EQ(pool.FreeConnectionCount(), 0);  // lent at once, never idle
  pool.ReleaseConnection(second);
  EXPECT_EQ(pool.FreeConnectionCount(), 1);
  EXPECT_EQ(pool.AcquireConnection(), second);
  pool.ReleaseConnection(first);
  pool.ReleaseConnection(second);
}

TEST(ConnectionPoolTest, FillThreadCountsABorrowersConnectionTowardsItsTarget) {
  FakeEngine engine;
  ConnectionPool pool(&engine, "zelt", 2, "u", "p");
  DbConnection* mine = pool.AcquireConnection();  // slot 1, opened by the borrower
  pool.Start();
  ASSERT_TRUE(WaitUntil([&] { return pool.CreatedConnectionCount() == 2; }));
  std::this_thread::sleep_for(2 * kFillPause);
  EXPECT_EQ(engine.opened, 2);  // the fill thread opened slot 2 only
  EXPECT_EQ(pool.FreeConnectionCount(), 1);
  pool.ReleaseConnection(mine);
}

// Accepts two connections, then refuses: a refused open leaves its slot
// free and the pool's lock released, and the borrower hears the reason.
TEST(ConnectionPoolTest, RefusedOpenLeavesTheSlotFreeAndReportsTheReason) {
  FakeEngine engine;
  engine.accept_left = 2;
  ConnectionPool pool(&engine, "zelt", 0, "u", "p");
  DbConnection* first = pool.AcquireConnection();
  DbConnection* second = pool.AcquireConnection();
  const auto refused_at = steady_clock::now();
  try {
    pool.AcquireConnection();
    FAIL() << "a refused open must throw";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "connection refused");
  }
  EXPECT_EQ(pool.CreatedConnectionCount(), 2);
  EXPECT_EQ(pool.SlotOf(first), 1);

  // Within the pause after a refusal, borrowers give up without asking the
  // server again; a connection that is idle is still lent.
  const int attempts = engine.attempts;
  EXPECT_THROW(pool.AcquireConnection(), DatabaseError);
  if (steady_clock::now() - refused_at < kReopenPause) {
    EXPECT_EQ(engine.attempts, attempts);
  }
  pool.ReleaseConnection(first);  // would hang if the lock had been kept
  EXPECT_EQ(pool.AcquireConnection(), first);

  // The server takes us again: the slot that failed is the one used.
  engine.accept_left = -1;
  std::this_thread::sleep_for(kReopenPause + milliseconds(50));
  DbConnection* third = pool.AcquireConnection();
  EXPECT_EQ(pool.SlotOf(third), 3);
  EXPECT_EQ(Fake(third)->name(), "data3");
  for (DbConnection* c : {first, second, third}) pool.ReleaseConnection(c);
}

TEST(ConnectionPoolTest, FillThreadRetriesAtItsPaceUntilTheServerAnswers) {
  FakeEngine engine;
  engine.accept_left = 0;
  ConnectionPool pool(&engine, "zelt", 2, "u", "p");
  const auto start = steady_clock::now();
  pool.Start();
  ASSERT_TRUE(WaitUntil([&] { return engine.attempts >= 3; }));
  const auto elapsed = steady_clock::now() - start;
  // One attempt per pause, not a loop hammering the server.
  EXPECT_LE(engine.attempts, elapsed / kFillPause + 2);
  EXPECT_EQ(pool.CreatedConnectionCount(), 0);
  engine.accept_left = -1;
  ASSERT_TRUE(WaitUntil([&] { return pool.CreatedConnectionCount() == 2; }));
  EXPECT_EQ(pool.FreeConnectionCount(), 2);
}

TEST(ConnectionPoolTest, BrokenIdleConnectionIsReplacedBeforeItIsLent) {
  FakeEngine engine;
  ConnectionPool pool(&engine, "zelt", 0, "u", "p");
  DbConnection* first = pool.AcquireConnection();
  DbConnection* second = pool.AcquireConnection();
  pool.ReleaseConnection(first);
  pool.ReleaseConnection(second);
  Fake(first)->broken = true;  // the server restarted while both were idle
  Fake(second)->broken = true;

  DbConnection* fresh = pool.AcquireConnection();
  EXPECT_FALSE(fresh->Broken());
  EXPECT_EQ(engine.closed, 2);  // both dead ones closed on the way
  EXPECT_EQ(pool.SlotOf(fresh), 1);
  EXPECT_EQ(pool.CreatedConnectionCount(), 1);
  EXPECT_EQ(pool.FreeConnectionCount(), 0);
  pool.ReleaseConnection(fresh);
}

TEST(ConnectionPoolTest, ConnectionGivenBackUnusableIsClosedNotLentAgain) {
  const struct {
    const char* what;
    bool broken;
    bool in_transaction;
  } kCases[] = {
      {"link broken during the statement", true, false},
      {"left inside a transaction", false, true},
  };
  for (const auto& c : kCases) {
    FakeEngine engine;
    ConnectionPool pool(&engine, "zelt", 0, "u", "p");
    DbConnection* connection = pool.AcquireConnection();
    Fake(connection)->broken = c.broken;
    Fake(connection)->in_transaction = c.in_transaction;
    pool.ReleaseConnection(connection);
    EXPECT_EQ(engine.closed, 1) << c.what;
    EXPECT_EQ(pool.CreatedConnectionCount(), 0) << c.what;
    EXPECT_EQ(pool.FreeConnectionCount(), 0) << c.what;
    DbConnection* next = pool.AcquireConnection();
    EXPECT_EQ(engine.opened, 2) << c.what;
    pool.ReleaseConnection(next);
  }
}

TEST(ConnectionPoolTest, GivingBackWhatThePoolDoesNotLendChangesNothing) {
  FakeEngine engine;
  ConnectionPool pool(&engine, "zelt", 0, "u", "p");
  DbConnection* lent = pool.AcquireConnection();
  FakeConnection stranger(&engine, "stranger");
  pool.ReleaseConnection(&stranger);
  pool.ReleaseConnection(nullptr);
  EXPECT_EQ(pool.FreeConnectionCount(), 0);
  pool.ReleaseConnection(lent);
  pool.ReleaseConnection(lent);  // twice: still one idle connection
  EXPECT_EQ(pool.FreeConnectionCount(), 1);
  EXPECT_EQ(pool.CreatedConnectionCount(), 1);
}

TEST(ConnectionPoolTest, WithAll256LentABorrowerWaitsForOneToComeBack) {
  FakeEngine engine;
  ConnectionPool pool(&engine, "zelt", 0, "u", "p");
  std::vector<DbConnection*> lent;
  for (int i = 0; i < kPoolSlots; ++i) lent.push_back(pool.AcquireConnection());
  EXPECT_EQ(pool.CreatedConnectionCount(), kPoolSlots);
  EXPECT_EQ(std::set<DbConnection*>(lent.begin(), lent.end()).size(), size_t{kPoolSlots});

  auto waiter = std::async(std::launch::async, [&] { return pool.AcquireConnection(); });
  EXPECT_EQ(waiter.wait_for(3 * kBorrowPause), std::future_status::timeout);
  pool.ReleaseConnection(lent[100]);
  ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), lent[100]);
  EXPECT_EQ(engine.opened, kPoolSlots);
  for (DbConnection* c : lent) pool.ReleaseConnection(c);
  EXPECT_EQ(pool.FreeConnectionCount(), kPoolSlots);
}

// A slow server holds up only the thread that opens: the others borrow and
// give back meanwhile.
TEST(ConnectionPoolTest, SlowOpenDoesNotHoldUpOtherBorrowers) {
  FakeEngine engine;
  ConnectionPool pool(&engine, "zelt", 0, "u", "p");
  DbConnection* idle = pool.AcquireConnection();
  DbConnection* busy = pool.AcquireConnection();
  pool.ReleaseConnection(idle);
  DbConnection* mine = pool.AcquireConnection();  // slot 1 again; nothing idle now
  ASSERT_EQ(mine, idle);

  engine.HoldOpens(true);
  auto opener = std::async(std::launch::async, [&] { return pool.AcquireConnection(); });
  ASSERT_TRUE(engine.WaitForHeldOpen());
  pool.ReleaseConnection(mine);  // would wait for the open under a held lock
  EXPECT_EQ(pool.AcquireConnection(), mine);
  EXPECT_EQ(pool.CreatedConnectionCount(), 2);  // the slot being opened is not counted yet
  engine.HoldOpens(false);
  DbConnection* opened = opener.get();
  EXPECT_EQ(pool.SlotOf(opened), 3);
  for (DbConnection* c : {mine, busy, opened}) pool.ReleaseConnection(c);
}

TEST(ConnectionPoolTest, PooledConnectionGivesBackOnEveryPath) {
  FakeEngine engine;
  ConnectionPool pool(&engine, "zelt", 0, "u", "p");
  {
    PooledConnection connection(pool);
    EXPECT_EQ(pool.FreeConnectionCount(), 0);
  }
  EXPECT_EQ(pool.FreeConnectionCount(), 1);
  try {
    PooledConnection connection(pool);
    throw DatabaseError("statement failed");
  } catch (const DatabaseError&) {
  }
  EXPECT_EQ(pool.FreeConnectionCount(), 1);
  EXPECT_EQ(pool.CreatedConnectionCount(), 1);
}

TEST(ConnectionPoolTest, ProcessPoolBeforeStartLendsNothing) {
  // StartPool is never called in this program.
  EXPECT_EQ(ProcessPool(), nullptr);
  EXPECT_THROW(AcquireConnection(), DatabaseError);
  EXPECT_THROW(PooledConnection(), DatabaseError);
  EXPECT_EQ(CreatedConnectionCount(), 0);
  EXPECT_EQ(FreeConnectionCount(), 0);
  ReleaseConnection(nullptr);
}

}  // namespace
}  // namespace zelt
