#pragma once
// The database connection pool: up to 256 open connections, opened ahead of
// need by a fill thread and lent one at a time to the SQL page store.
//
// Who runs here: the fill thread (TBaseThread) opens connections, one every
// 500 ms, until the target count exists; client threads and the main thread
// borrow and give back. The slot table is shared and guarded by PoolLock.
// Opening a connection can take seconds (a slow or unreachable server), so
// it runs with PoolLock released: the opener first reserves its slot under
// the lock, connects without it, and records the result under the lock
// again. No statement ever runs under PoolLock, and no other lock is taken
// while it is held but a test clock's own, which is innermost.
//
// Faults the pool heals: a connection found broken (server restarted, link
// lost) or left inside a transaction is closed and its slot emptied before
// anyone could be lent it, and the next borrower that finds nothing idle
// opens a fresh one. A connection that cannot be opened leaves its slot
// empty; borrowers then fail fast for a second (kReopenPause) instead of
// each waiting for the server in turn.
//
// Every pause (the fill thread's, a borrower's wait for a connection to come
// back) and the reopen moment run on the pool's Clock: the machine's, or one
// that a test moves by hand.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/mutex.h"
#include "manybase/db_engine.h"

namespace zelt {

inline constexpr int kPoolSlots = 256;
// Pause of the fill thread between two opens.
inline constexpr std::chrono::milliseconds kFillPause{500};
// Pause of a borrower that found all 256 connections lent.
inline constexpr std::chrono::milliseconds kBorrowPause{300};
// After an open failed, borrowers do not try to open another for this long.
inline constexpr std::chrono::milliseconds kReopenPause{1000};

struct ConnectionSlot {
  std::unique_ptr<DbConnection> connection;
  bool created = false;  // holds an open connection
  bool free = false;     // that connection is idle and may be lent; implies created
  bool opening = false;  // reserved by a thread that is opening its connection
};

class ConnectionPool;

// How a pool's fill thread ends.
enum class FillThreadEnd {
  kJoinedByPool,  // the pool stops it and waits for it when destroyed
  kFreesItself,   // detached; only for a pool that lives until the process ends
};

// The fill thread: opens connections, one per kFillPause, until the pool
// holds its target count, whoever opened them; then it ends. A failed open
// is simply tried again after the pause. Owned by its pool.
class TBaseThread {
 public:
  // `pool` is borrowed and outlives the thread.
  TBaseThread(ConnectionPool* pool, FillThreadEnd end);
  ~TBaseThread();  // stops the thread; waits for it unless it frees itself
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;

 private:
  void Execute();

  ConnectionPool* const pool_;
  // Cuts the thread's pause short when the pool goes.
  std::stop_source stop_;
  std::thread thread_;
};

class ConnectionPool {
 public:
  // The pool opens its connections through `engine` (borrowed; must outlive
  // the pool) with `alias`, `user` and `password`, and keeps `target` of
  // them open ahead of need once Start() has run. Its pauses run on
  // `clock` (borrowed; must outlive the pool).
  ConnectionPool(DbEngine* engine, std::string alias, int32_t target, std::string user,
                 std::string password, Clock* clock = &SystemClock());
  // Stops the fill thread and closes every connection. Every lent
  // connection must have been given back.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Starts the fill thread. Once only.
  void Start(FillThreadEnd end = FillThreadEnd::kJoinedByPool);

  // Lends a connection: the lowest-numbered idle one that is not broken;
  // when none is idle, opens one in the lowest empty slot; when all 256 are
  // lent, waits in steps of kBorrowPause until one comes back. Throws
  // DatabaseError with the database's message when a connection had to be
  // opened and could not be (or one failed less than kReopenPause ago);
  // nothing stays reserved then. Any thread.
  DbConnection* AcquireConnection();

  // Gives back a connection that AcquireConnection lent. A connection that is
  // broken or still inside a transaction is closed and its slot emptied
  // instead. A connection the pool does not hold is ignored. Never throws.
  void ReleaseConnection(DbConnection* connection);

  // Slots holding an open connection, and those idle. Read without the
  // lock: while a change is under way they may be off by one.
  int32_t CreatedConnectionCount() const { return created_count_.load(std::memory_order_relaxed); }
  int32_t FreeConnectionCount() const { return free_count_.load(std::memory_order_relaxed); }

  // The slot number (1 to 256) holding `connection`, or 0. For tests and
  // diagnostics.
  int SlotOf(const DbConnection* connection);

  int32_t target() const { return target_; }

  // Whether the page table InetPages has the column PageUrl, as the SQL
  // page store found out on its first statement through this pool: nothing
  // until it has looked (and for as long as the table is missing). Kept with
  // the pool, so that the look is taken once per pool and not per
  // statement; a column added while the proxy runs is taken up at its next
  // start. Any thread; no lock.
  std::optional<bool> PageUrlColumn() const {
    const int8_t known = page_url_column_.load(std::memory_order_relaxed);
    if (known == 0) return std::nullopt;
    return known > 0;
  }
  void SetPageUrlColumn(bool present) {
    page_url_column_.store(present ? 1 : -1, std::memory_order_relaxed);
  }

 private:
  friend class TBaseThread;

  // The fill thread's step: opens a connection in the lowest empty slot and
  // lists it as idle. False when no slot was empty. Throws DatabaseError
  // when the open failed.
  bool FillOneSlot();

  // Reserves the lowest empty slot (0-based index) or returns -1.
  int ReserveEmptySlot() ZELT_REQUIRES(PoolLock);
  // Opens the connection of a reserved slot with PoolLock released; on
  // failure frees the reservation, remembers the failure and throws.
  std::unique_ptr<DbConnection> OpenReserved(int index) ZELT_EXCLUDES(PoolLock);
  // Puts a connection just opened into its reserved slot `index`, idle or
  // lent at once, and returns it.
  DbConnection* InstallOpened(int index, std::unique_ptr<DbConnection> connection, bool idle)
      ZELT_REQUIRES(PoolLock);
  // Takes the connection out of slot `index` (which must hold one) and
  // empties the slot; the caller closes it after releasing the lock.
  std::unique_ptr<DbConnection> EmptySlot(int index) ZELT_REQUIRES(PoolLock);

  DbEngine* const engine_;
  Clock* const clock_;
  const std::string alias_;
  const int32_t target_;
  const std::string user_;
  const std::string password_;

  // Guards the slot table and the memory of the last failed open. Held only
  // for short scans and flag changes: never while a connection opens or a
  // statement runs.
  Mutex PoolLock;
  std::array<ConnectionSlot, kPoolSlots> slots_ ZELT_GUARDED_BY(PoolLock);
  bool last_open_failed_ ZELT_GUARDED_BY(PoolLock) = false;
  std::string last_open_error_ ZELT_GUARDED_BY(PoolLock);
  Clock::TimePoint reopen_after_ ZELT_GUARDED_BY(PoolLock);
  int opening_count_ ZELT_GUARDED_BY(PoolLock) = 0;

  std::atomic<int8_t> page_url_column_{0};  // 0 not known, 1 present, -1 absent

  // Written under PoolLock, read without it.
  std::atomic<int32_t> created_count_{0};
  std::atomic<int32_t> free_count_{0};

  std::unique_ptr<TBaseThread> fill_thread_;
};

// The process's pool, for Caching 2.
//
// StartPool creates it with the PostgreSQL engine and starts its fill
// thread; start-up calls it once, on the main thread, before any borrower
// exists. The pool then lives until the process ends.
void StartPool(const std::string& alias, int32_t target, const std::string& user,
               const std::string& password);
// Null before StartPool.
ConnectionPool* ProcessPool();

// The process pool's operations. AcquireConnection throws DatabaseError
// before StartPool; the counts are 0 then and ReleaseConnection ignores its
// argument.
DbConnection* AcquireConnection();
void ReleaseConnection(DbConnection* connection);
int32_t CreatedConnectionCount();
int32_t FreeConnectionCount();

// Lends one pooled connection for the life of this object and gives it back
// on every path out, an exception included. Throws what AcquireConnection
// throws.
class PooledConnection {
 public:
  PooledConnection();  // from the process pool
  explicit PooledConnection(ConnectionPool& pool);
  ~PooledConnection();
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  DbConnection* operator->() const { return connection_; }
  DbConnection& operator*() const { return *connection_; }
  DbConnection* get() const { return connection_; }

 private:
  ConnectionPool* const pool_;      // the lender, borrowed
  DbConnection* const connection_;  // owned by the pool, lent to us
};

}  // namespace zelt
