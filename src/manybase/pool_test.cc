// The pool's slot logic against an in-process engine whose connections
// cost nothing and fail on command, on a clock that the test moves: each
// pause of the fill thread or of a borrower is an event the test waits for,
// so "nothing more happened" is checked while the thread is known to be
// asleep, never after a guessed real sleep. The PostgreSQL side is
// db_engine_test.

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
#include "support/manual_clock.h"
#include "support/wait.h"

namespace zelt {
namespace {

using std::chrono::milliseconds;
using test::ManualClock;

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

TEST(ConnectionPoolTest, FillThreadOpensOnePerPauseUpToTheTargetAndLendsTheLowestIdleFirst) {
  FakeEngine engine;
  ManualClock clock;
  auto pool = std::make_unique<ConnectionPool>(&engine, "zelt", 3, "SYSDBA", "bfgkbsxzp", &clock);
  pool->Start();
  // Each open is followed by a pause, and nothing opens while the thread
  // sleeps: after the n-th pause has begun, exactly n are open.
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock.WaitForSleeps(n));
    EXPECT_EQ(engine.opened, n);
    EXPECT_EQ(pool->CreatedConnectionCount(), n);
    if (n < 3) clock.Advance(kFillPause);
  }
  EXPECT_EQ(pool->FreeConnectionCount(), 3);
  const DbParams params = engine.last_params();
  EXPECT_EQ(params.alias, "zelt");
  EXPECT_EQ(params.user, "SYSDBA");
  EXPECT_EQ(params.password, "bfgkbsxzp");

  DbConnection* first = pool->AcquireConnection();
  DbConnection* second = pool->AcquireConnection();
  EXPECT_EQ(pool->SlotOf(first), 1);
  EXPECT_EQ(Fake(first)->name(), "data1");
  EXPECT_EQ(pool->SlotOf(second), 2);
  EXPECT_EQ(pool->FreeConnectionCount(), 1);
  pool->ReleaseConnection(first);
  EXPECT_EQ(pool->AcquireConnection(), first);  // given back: lent again before slot 3
  pool->ReleaseConnection(first);
  pool->ReleaseConnection(second);
  EXPECT_EQ(pool->FreeConnectionCount(), 3);
  EXPECT_EQ(pool->CreatedConnectionCount(), 3);

  // The pause after the third open ends with the target reached: the
  // thread ends without a fourth. A pause that has run out wins over the
  // stop that destroying the pool sends, so the thread looks at its count
  // once more before the join below returns.
  clock.Advance(kFillPause);
  pool.reset();
  EXPECT_EQ(engine.opened, 3);
  EXPECT_EQ(clock.SleepsBegun(), 3);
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
  ManualClock clock;
  auto pool = std::make_unique<ConnectionPool>(&engine, "zelt", 2, "u", "p", &clock);
  DbConnection* mine = pool->AcquireConnection();  // slot 1, opened by the borrower
  pool->Start();
  ASSERT_TRUE(clock.WaitForSleeps(1));
  EXPECT_EQ(pool->CreatedConnectionCount(), 2);
  EXPECT_EQ(pool->FreeConnectionCount(), 1);
  pool->ReleaseConnection(mine);
  clock.Advance(kFillPause);  // the thread wakes to a pool at its target
  pool.reset();
  EXPECT_EQ(engine.opened, 2);  // the fill thread opened slot 2 only
  EXPECT_EQ(clock.SleepsBegun(), 1);
}

// Accepts two connections, then refuses: a refused open leaves its slot
// free and the pool's lock released, and the borrower hears the reason.
TEST(ConnectionPoolTest, RefusedOpenLeavesTheSlotFreeAndReportsTheReason) {
  FakeEngine engine;
  engine.accept_left = 2;
  ManualClock clock;
  ConnectionPool pool(&engine, "zelt", 0, "u", "p", &clock);
  DbConnection* first = pool.AcquireConnection();
  DbConnection* second = pool.AcquireConnection();
  try {
    pool.AcquireConnection();
    FAIL() << "a refused open must throw";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "connection refused");
  }
  EXPECT_EQ(pool.CreatedConnectionCount(), 2);
  EXPECT_EQ(pool.SlotOf(first), 1);

  // Within the pause after a refusal, up to its last moment, borrowers give
  // up with the server's reason without asking it again; a connection that
  // is idle is still lent.
  const int attempts = engine.attempts;
  engine.accept_left = -1;  // the server would take us now: the pool must not ask
  for (const Clock::Duration moment :
       {Clock::Duration(0), Clock::Duration(kReopenPause - milliseconds(1))}) {
    clock.Advance(moment);
    try {
      pool.AcquireConnection();
      ADD_FAILURE() << "lent within the pause after a refusal";
    } catch (const DatabaseError& e) {
      EXPECT_STREQ(e.what(), "connection refused");
    }
    EXPECT_EQ(engine.attempts, attempts);
  }
  pool.ReleaseConnection(first);  // would hang if the lock had been kept
  EXPECT_EQ(pool.AcquireConnection(), first);

  // The pause is over: the slot that failed is the one used.
  clock.Advance(milliseconds(1));
  DbConnection* third = pool.AcquireConnection();
  EXPECT_EQ(pool.SlotOf(third), 3);
  EXPECT_EQ(Fake(third)->name(), "data3");
  for (DbConnection* c : {first, second, third}) pool.ReleaseConnection(c);
}

TEST(ConnectionPoolTest, FillThreadRetriesAtItsPaceUntilTheServerAnswers) {
  FakeEngine engine;
  engine.accept_left = 0;
  ManualClock clock;
  ConnectionPool pool(&engine, "zelt", 2, "u", "p", &clock);
  pool.Start();
  // One attempt per pause, not a loop hammering the server: while the
  // thread sleeps its n-th pause, it has tried n times.
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock.WaitForSleeps(n));
    EXPECT_EQ(engine.attempts, n);
    if (n < 3) clock.Advance(kFillPause);
  }
  EXPECT_EQ(pool.CreatedConnectionCount(), 0);
  // The server answers from the fourth attempt on; each open is one pause.
  engine.accept_left = -1;
  clock.Advance(kFillPause);
  ASSERT_TRUE(clock.WaitForSleeps(4));
  EXPECT_EQ(pool.CreatedConnectionCount(), 1);
  clock.Advance(kFillPause);
  ASSERT_TRUE(clock.WaitForSleeps(5));
  EXPECT_EQ(pool.CreatedConnectionCount(), 2);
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
  ManualClock clock;
  ConnectionPool pool(&engine, "zelt", 0, "u", "p", &clock);
  std::vector<DbConnection*> lent;
  for (int i = 0; i < kPoolSlots; ++i) lent.push_back(pool.AcquireConnection());
  EXPECT_EQ(pool.CreatedConnectionCount(), kPoolSlots);
  EXPECT_EQ(std::set<DbConnection*>(lent.begin(), lent.end()).size(), size_t{kPoolSlots});

  // The borrower waits in pauses, looking again after each: it neither
  // fails nor opens a 257th connection.
  auto waiter = std::async(std::launch::async, [&] { return pool.AcquireConnection(); });
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock.WaitForSleeps(n));
    EXPECT_EQ(waiter.wait_for(milliseconds(0)), std::future_status::timeout);
    if (n < 3) clock.Advance(kBorrowPause);
  }
  EXPECT_EQ(engine.attempts, kPoolSlots);
  pool.ReleaseConnection(lent[100]);
  clock.Advance(kBorrowPause);
  ASSERT_EQ(waiter.wait_for(milliseconds(10000)), std::future_status::ready);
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
