#pragma once
// An annotated mutex: clang's -Wthread-safety checks ZELT_GUARDED_BY and
// ZELT_REQUIRES; under gcc the annotations only document.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZELT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELT_THREAD_ANNOTATION(x)
#endif

#define ZELT_CAPABILITY(x) ZELT_THREAD_ANNOTATION(capability(x))
#define ZELT_SCOPED_CAPABILITY ZELT_THREAD_ANNOTATION(scoped_lockable)
#define ZELT_GUARDED_BY(x) ZELT_THREAD_ANNOTATION(guarded_by(x))
#define ZELT_PT_GUARDED_BY(x) ZELT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZELT_REQUIRES(...) ZELT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZELT_EXCLUDES(...) ZELT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZELT_REQUIRES_SHARED(...) ZELT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZELT_ACQUIRE(...) ZELT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZELT_ACQUIRE_SHARED(...) ZELT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZELT_RELEASE_SHARED(...) ZELT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZELT_RELEASE(...) ZELT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZELT_NO_THREAD_SAFETY_ANALYSIS ZELT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zelt {

class ZELT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() ZELT_ACQUIRE() { mu_.lock(); }
  void Unlock() ZELT_RELEASE() { mu_.unlock(); }
  // For std::condition_variable_any and std::unique_lock.
  void lock() ZELT_ACQUIRE() { mu_.lock(); }
  void unlock() ZELT_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A condition variable waited on with a Mutex held by the caller. Unlike a
// predicate handed to std::condition_variable_any, the caller's own loop
// reads the guarded data where the analysis sees the lock held:
//
//   MutexLock lock(&mu_);
//   while (!done_) done_cv_.Wait(&mu_);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  // Releases `mu` while asleep and holds it again on return. May return
  // without a signal: callers wait in a loop on their condition.
  void Wait(Mutex* mu) ZELT_REQUIRES(mu) { cv_.wait(*mu); }
  // As Wait, but returns false once `deadline` has passed.
  bool WaitUntil(Mutex* mu, std::chrono::steady_clock::time_point deadline) ZELT_REQUIRES(mu) {
    return cv_.wait_until(*mu, deadline) == std::cv_status::no_timeout;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

class ZELT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ZELT_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ZELT_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A reader/writer lock: many readers at once, or one writer. For data that
// every client thread reads and few threads change.
class ZELT_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void Lock() ZELT_ACQUIRE() { mu_.lock(); }
  void Unlock() ZELT_RELEASE() { mu_.unlock(); }
  void ReaderLock() ZELT_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() ZELT_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class ZELT_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex* mu) ZELT_ACQUIRE_SHARED(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() ZELT_RELEASE() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

class ZELT_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex* mu) ZELT_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterMutexLock() ZELT_RELEASE() { mu_->Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

}  // namespace zelt
