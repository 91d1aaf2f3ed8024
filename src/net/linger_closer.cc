/*
 * Closes lingering client sockets from one thread. Adopt registers a socket with epoll, keyed by
 * its descriptor and a fresh sequence number, and queues its deadline. Loop waits until the
 * earliest deadline or a readable socket, drains what the client sent, and closes the socket at
 * end of stream, on error or when its deadline passes. pending_ maps each held descriptor to its
 * sequence, so stale events and expiries are ignored once the number is closed or reused. mu_
 * guards all of this but is taken only outside epoll_wait.
 */
#include "net/linger_closer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "net/descriptor_ops.h"

namespace zelt {

using net_internal::Drained;
using net_internal::DrainReadable;
using net_internal::MonotonicMs;

namespace {

// The wake descriptor's entry in the epoll set: no socket has this number.
constexpr uint64_t kWakeEntry = ~uint64_t{0};

}  // namespace

LingerCloser::LingerCloser() {
  rlimit files{};
  // The cap is a quarter of the soft descriptor limit but at least 16: a limit of 1024 gives 256.
  // An unlimited limit keeps 4096.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    MutexLock lock(&mu_);
    max_pending_ = std::max<size_t>(16, static_cast<size_t>(files.rlim_cur) / 4);
  }
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without epoll or the eventfd, running_ stays false and Adopt refuses every socket.
  if (epoll_fd_ < 0 || wake_fd_ < 0) return;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeEntry;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) return;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setstacksize(&attributes, 128 * 1024);
  running_ = pthread_create(&thread_, &attributes, &LingerCloser::Main, this) == 0;
  pthread_attr_destroy(&attributes);
}

LingerCloser::~LingerCloser() {
  if (running_) {
    // stopping_ is set before the eventfd write, so the woken loop sees it when it tests its
    // condition.
    stopping_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
    pthread_join(thread_, nullptr);
  }
  {
    MutexLock lock(&mu_);
    // This runs after the join, so Finish cannot close the same descriptors concurrently.
    for (const auto& [fd, sequence] : pending_) ::close(fd);
    pending_.clear();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool LingerCloser::Adopt(int fd, int64_t deadline_ms) {
  if (!running_ || stopping_.load(std::memory_order_acquire)) return false;
  MutexLock lock(&mu_);
  if (pending_.size() >= max_pending_) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  // The high 32 bits hold the sequence and the low 32 bits the descriptor: fd 7 adopted as
  // sequence 3 gives 0x0000000300000007.
  event.data.u64 = (static_cast<uint64_t>(++sequence_) << 32) | static_cast<uint32_t>(fd);
  // On failure nothing is recorded and the caller keeps the descriptor.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  pending_[fd] = sequence_;
  expiries_.push_back({deadline_ms, fd, sequence_});
  return true;
}

void* LingerCloser::Main(void* self) {
  static_cast<LingerCloser*>(self)->Loop();
  return nullptr;
}

void LingerCloser::Finish(int fd, uint32_t sequence) {
  const auto found = pending_.find(fd);
  // A missing entry or another sequence means this connection was already closed, perhaps with its
  // number now reused.
  if (found == pending_.end() || found->second != sequence) return;
  pending_.erase(found);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
}

void LingerCloser::Loop() {
  epoll_event events[64];
  while (!stopping_.load(std::memory_order_acquire)) {
    // With nothing queued, the wait ends after kLingerMs so that stopping_ is rechecked.
    int wait_ms = kLingerMs;
    {
      MutexLock lock(&mu_);
      if (!expiries_.empty()) {
        wait_ms =
            static_cast<int>(std::max<int64_t>(0, expiries_.front().deadline_ms - MonotonicMs()));
      }
    }
    const int n = ::epoll_wait(epoll_fd_, events, 64, wait_ms);
    // The lock is taken only after the wait, so Adopt is never blocked by epoll_wait.
    MutexLock lock(&mu_);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeEntry) continue;  // the stop, seen by the loop's test
      const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
      const auto sequence = static_cast<uint32_t>(events[i].data.u64 >> 32);
      const auto found = pending_.find(fd);
      if (found == pending_.end() || found->second != sequence) continue;
      // The end of stream or a real error: the client is done with us.
      if (DrainReadable(fd) != Drained::kEmpty) Finish(fd, sequence);
    }
    const int64_t now = MonotonicMs();
    // Only due entries at the front are taken; Finish ignores those whose connection was already
    // closed.
    while (!expiries_.empty() && expiries_.front().deadline_ms <= now) {
      Finish(expiries_.front().fd, expiries_.front().sequence);
      expiries_.pop_front();
    }
    // Entries already finished by their client's close stay in the queue
    // until their deadline; they are harmless and bounded by the
    // connections of one linger period.
  }
}

}  // namespace zelt
