/*
 * Implements the net layer's descriptor helpers: errno text, a monotonic clock, a poll that keeps
 * its deadline across signals, socket draining, and SIGPIPE handling. BlockSigpipeInThisThread
 * must run in a thread before it splices, so that TakeBackSigpipe can collect each SIGPIPE left
 * pending.
 */
#include "net/descriptor_ops.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace zelt::net_internal {

std::string SystemText(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  return strerror_r(code, buffer, sizeof buffer);
}

SocketError TransferError(const char* what, int code) {
  return SocketError(std::string(what) + " error " + std::to_string(code) + ", " +
                     SystemText(code));
}

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int PollOne(int fd, short events, int timeout_ms) {
  // The deadline is fixed once, so each retry after EINTR waits only the time left: 500 ms
  // interrupted at 200 ms retries with 300.
  const int64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, timeout_ms);
    if (n > 0) return entry.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeout_ms < 0) continue;  // no time limit
    timeout_ms = static_cast<int>(deadline - MonotonicMs());
    // Clamped because a negative timeout would mean waiting forever; an overdue deadline polls
    // once without blocking.
    if (timeout_ms < 0) timeout_ms = 0;
  }
}

void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Drained DrainReadable(int fd, bool* dropped) {
  char sink[4096];
  for (;;) {
    // MSG_DONTWAIT keeps this from blocking even on a blocking socket.
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      if (dropped != nullptr) *dropped = true;
      continue;
    }
    if (n == 0) return Drained::kPeerClosed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Drained::kEmpty : Drained::kFailed;
  }
}

void BlockSigpipeInThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // Stays false if masking fails, so the next call tries again.
  blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void TakeBackSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec no_wait{};
  // With a zero timeout each call returns at once, taking one pending SIGPIPE per pass until none
  // is left.
  while (::sigtimedwait(&set, nullptr, &no_wait) == SIGPIPE) {
  }
}

}  // namespace zelt::net_internal
