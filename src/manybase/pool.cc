#include "manybase/pool.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/error.h"
#include "core/operator_message.h"

namespace zelt {

TBaseThread::TBaseThread(ConnectionPool* pool, FillThreadEnd end)
    : pool_(pool), thread_([this] { Execute(); }) {
  if (end == FillThreadEnd::kFreesItself) thread_.detach();
}

TBaseThread::~TBaseThread() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void TBaseThread::Execute() {
  try {
    // Stops once the target is reached, whoever opened the connections; a
    // target above 256 keeps it waking every pause, finding no empty slot.
    while (pool_->CreatedConnectionCount() < pool_->target()) {
      try {
        pool_->FillOneSlot();
      } catch (const DatabaseError&) {
        // The server is down or refuses us: tried again after the pause.
      }
      if (!pool_->clock_->SleepFor(kFillPause, stop_.get_token())) return;
    }
  } catch (const std::exception& e) {
    ShowOperatorMessage(e.what());
  }
}

ConnectionPool::ConnectionPool(DbEngine* engine, std::string alias, int32_t target,
                               std::string user, std::string password, Clock* clock)
    : engine_(engine),
      clock_(clock),
      alias_(std::move(alias)),
      target_(target),
      user_(std::move(user)),
      password_(std::move(password)) {}

ConnectionPool::~ConnectionPool() {
  fill_thread_.reset();  // before the slots it fills go away
}

void ConnectionPool::Start(FillThreadEnd end) {
  if (fill_thread_ != nullptr) throw std::logic_error("the connection pool is already started");
  fill_thread_ = std::make_unique<TBaseThread>(this, end);
}

int ConnectionPool::ReserveEmptySlot() {
  for (int i = 0; i < kPoolSlots; ++i) {
    ConnectionSlot& slot = slots_[i];
    if (!slot.created && !slot.opening) {
      slot.opening = true;
      ++opening_count_;
      return i;
    }
  }
  return -1;
}

std::unique_ptr<DbConnection> ConnectionPool::OpenReserved(int index) {
  // "data"+n names the session on the server, n being the slot's number.
  const DbParams params{alias_, user_, password_, "data" + std::to_string(index + 1)};
  std::string failure;
  try {
    std::unique_ptr<DbConnection> connection = engine_->Connect(params);
    if (connection != nullptr) return connection;
    failure = "the database engine returned no connection";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  MutexLock lock(&PoolLock);
  slots_[index].opening = false;
  --opening_count_;
  last_open_failed_ = true;
  last_open_error_ = failure;
  reopen_after_ = clock_->Now() + kReopenPause;
  throw DatabaseError(failure);
}

std::unique_ptr<DbConnection> ConnectionPool::EmptySlot(int index) {
  ConnectionSlot& slot = slots_[index];
  std::unique_ptr<DbConnection> connection = std::move(slot.connection);
  if (slot.free) free_count_.fetch_sub(1, std::memory_order_relaxed);
  if (slot.created) created_count_.fetch_sub(1, std::memory_order_relaxed);
  slot.created = false;
  slot.free = false;
  return connection;
}

DbConnection* ConnectionPool::InstallOpened(int index, std::unique_ptr<DbConnection> connection,
                                            bool idle) {
  ConnectionSlot& slot = slots_[index];
  slot.connection = std::move(connection);
  slot.opening = false;
  --opening_count_;
  last_open_failed_ = false;
  slot.created = true;
  slot.free = idle;
  created_count_.fetch_add(1, std::memory_order_relaxed);
  if (idle) free_count_.fetch_add(1, std::memory_order_relaxed);
  return slot.connection.get();
}

bool ConnectionPool::FillOneSlot() {
  int index;
  {
    MutexLock lock(&PoolLock);
    index = ReserveEmptySlot();
  }
  if (index < 0) return false;
  std::unique_ptr<DbConnection> connection = OpenReserved(index);
  MutexLock lock(&PoolLock);
  InstallOpened(index, std::move(connection), /*idle=*/true);
  return true;
}

DbConnection* ConnectionPool::AcquireConnection() {
  for (;;) {
    // Phase 1: the lowest-numbered idle connection. One that turns out to be
    // broken is closed and its slot emptied, and the scan goes on.
    for (;;) {
      DbConnection* lent = nullptr;
      int index = -1;
      {
        MutexLock lock(&PoolLock);
        for (int i = 0; i < kPoolSlots; ++i) {
          ConnectionSlot& slot = slots_[i];
          if (slot.created && slot.free) {
            slot.free = false;
            free_count_.fetch_sub(1, std::memory_order_relaxed);
            lent = slot.connection.get();
            index = i;
            break;
          }
        }
      }
      if (lent == nullptr) break;
      // The slot is lent to us, so looking at the connection needs no lock.
      if (!lent->Broken()) return lent;
      std::unique_ptr<DbConnection> dead;
      {
        MutexLock lock(&PoolLock);
        dead = EmptySlot(index);
      }
    }

    // Phase 2: open a connection of our own in the lowest empty slot. While
    // the server has just refused us, or another thread is already trying
    // it again, give up at once rather than queue up for a dead server.
    int index;
    {
      MutexLock lock(&PoolLock);
      if (last_open_failed_ && (opening_count_ > 0 || clock_->Now() < reopen_after_)) {
        throw DatabaseError(last_open_error_);
      }
      index = ReserveEmptySlot();
    }
    if (index >= 0) {
      std::unique_ptr<DbConnection> connection = OpenReserved(index);
      MutexLock lock(&PoolLock);
      return InstallOpened(index, std::move(connection), /*idle=*/false);  // lent at once
    }

    // All 256 lent (or being opened): wait for one to come back.
    clock_->SleepFor(kBorrowPause);
  }
}

void ConnectionPool::ReleaseConnection(DbConnection* connection) {
  if (connection == nullptr) return;
  // Still lent to the caller, so it may be examined without the lock. A
  // connection that the server dropped, or that a failed operation left
  // inside a transaction, must not reach the next borrower.
  const bool unusable = connection->Broken() || connection->InTransaction();
  std::unique_ptr<DbConnection> dead;  // declared before the lock: closed after it is released
  MutexLock lock(&PoolLock);
  for (int i = 0; i < kPoolSlots; ++i) {
    ConnectionSlot& slot = slots_[i];
    if (!slot.created || slot.connection.get() != connection) continue;
    if (slot.free) return;  // given back twice
    if (unusable) {
      dead = EmptySlot(i);
    } else {
      slot.free = true;
      free_count_.fetch_add(1, std::memory_order_relaxed);
    }
    break;
  }
}

int ConnectionPool::SlotOf(const DbConnection* connection) {
  MutexLock lock(&PoolLock);
  for (int i = 0; i < kPoolSlots; ++i) {
    if (slots_[i].created && slots_[i].connection.get() == connection) return i + 1;
  }
  return 0;
}

namespace {

std::atomic<ConnectionPool*> process_pool{nullptr};

ConnectionPool& ProcessPoolOrThrow() {
  ConnectionPool* pool = process_pool.load(std::memory_order_acquire);
  if (pool == nullptr) throw DatabaseError("the database connection pool is not started");
  return *pool;
}

}  // namespace

void StartPool(const std::string& alias, int32_t target, const std::string& user,
               const std::string& password) {
  if (process_pool.load(std::memory_order_acquire) != nullptr) {
    throw std::logic_error("the connection pool is already started");
  }
  // Lives until the process ends, like the window that owns the
  // connections; its fill thread ends and frees itself once the target is
  // reached.
  auto* pool = new ConnectionPool(&PostgresEngine(), alias, target, user, password);
  process_pool.store(pool, std::memory_order_release);
  pool->Start(FillThreadEnd::kFreesItself);
}

ConnectionPool* ProcessPool() { return process_pool.load(std::memory_order_acquire); }

DbConnection* AcquireConnection() { return ProcessPoolOrThrow().AcquireConnection(); }

void ReleaseConnection(DbConnection* connection) {
  if (ConnectionPool* pool = ProcessPool()) pool->ReleaseConnection(connection);
}

int32_t CreatedConnectionCount() {
  ConnectionPool* pool = ProcessPool();
  return pool == nullptr ? 0 : pool->CreatedConnectionCount();
}

int32_t FreeConnectionCount() {
  ConnectionPool* pool = ProcessPool();
  return pool == nullptr ? 0 : pool->FreeConnectionCount();
}

PooledConnection::PooledConnection() : PooledConnection(ProcessPoolOrThrow()) {}

PooledConnection::PooledConnection(ConnectionPool& pool)
    : pool_(&pool), connection_(pool.AcquireConnection()) {}

PooledConnection::~PooledConnection() { pool_->ReleaseConnection(connection_); }

}  // namespace zelt
