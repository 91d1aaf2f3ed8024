/*
 * Runs the idle-client flood on one background thread. The constructor starts Run, which keeps
 * `count` slots and loops until stopped: it refills a token bucket to open non-blocking connects
 * into free slots, polls every slot for 10 ms, then promotes finished connects, drops failed ones
 * and replaces connections the server closed or that stayed silent too long. The counters are
 * atomics, so the accessors can read them while Run writes them. Stop sets the flag and joins.
 */
#include "support/client_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace zelt::test {
namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking connect from 127.0.2.<1 + n % 8>; -1 when no socket.
int StartConnect(int port, long n) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Source 127.0.2.(1 + n % 8), so n = 9 binds 127.0.2.2.
  local.sin_addr.s_addr = htonl((127u << 24) | (2u << 8) | static_cast<unsigned>(1 + n % 8));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<uint16_t>(port));
  // EINPROGRESS is the usual result of a non-blocking connect; its outcome is read later through
  // POLLOUT and SO_ERROR.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// thread_ is declared after every other member, so Run starts only once they are all initialised.
IdleClientFlood::IdleClientFlood(int port, int count, int opens_per_second, int lost_after_ms)
    : port_(port),
      count_(count),
      opens_per_second_(opens_per_second),
      lost_after_ms_(lost_after_ms),
      thread_([this] { Run(); }) {}

IdleClientFlood::~IdleClientFlood() { Stop(); }

void IdleClientFlood::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void IdleClientFlood::Run() {
  // Slot i is free (fd -1, waiting for its turn to open), connecting, or
  // connected since opened[i].
  std::vector<pollfd> entries(static_cast<size_t>(count_), pollfd{-1, 0, 0});
  std::vector<bool> connecting(entries.size(), false);
  std::vector<Clock::time_point> opened(entries.size());
  long opens = 0;
  // A token bucket: the pace, with bursts of at most a fiftieth of a second.
  double tokens = 1;
  // At 500 opens a second the bucket holds at most 10 tokens; at 20 a second, 1.
  const double burst = std::max(1.0, opens_per_second_ / 50.0);
  auto last_fill = Clock::now();
  const auto lost_after = std::chrono::milliseconds(lost_after_ms_);
  auto drop = [&](size_t i) {
    ::close(entries[i].fd);
    entries[i] = {-1, 0, 0};
    --open_;
  };
  while (!stopping_) {
    // Open what the pace allows, into free slots.
    const auto now = Clock::now();
    tokens = std::min(
        burst, tokens + std::chrono::duration<double>(now - last_fill).count() * opens_per_second_);
    last_fill = now;
    // A failed StartConnect still spends its token, so failures are paced too.
    for (size_t i = 0; i < entries.size() && tokens >= 1; ++i) {
      if (entries[i].fd >= 0) continue;
      tokens -= 1;
      const int fd = StartConnect(port_, opens++);
      if (fd < 0) {
        ++failed_;
        continue;
      }
      entries[i] = {fd, POLLOUT, 0};
      connecting[i] = true;
      opened[i] = now;
      ++open_;
    }
    ::poll(entries.data(), entries.size(), 10);
    const auto polled = Clock::now();
    for (size_t i = 0; i < entries.size(); ++i) {
      pollfd& e = entries[i];
      if (e.fd < 0) continue;
      if (e.revents == 0) {
        // Only connected sockets are timed; a connect still in progress is never counted lost.
        if (!connecting[i] && polled - opened[i] > lost_after) {
          ++lost_;
          drop(i);
        }
        continue;
      }
      if (connecting[i]) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          ++failed_;
          drop(i);
        } else if (e.revents & POLLOUT) {
          ++connected_;
          connecting[i] = false;
          e.events = POLLIN;
          e.revents = 0;
        }
        continue;
      }
      char sink[256];
      // Any data is thrown away: zero bytes or a hard error means the server ended the connection,
      // and EAGAIN is a spurious wake.
      const ssize_t n = ::recv(e.fd, sink, sizeof sink, MSG_DONTWAIT);
      e.revents = 0;
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ++closed_by_server_;
        drop(i);
      }
    }
  }
  for (pollfd& e : entries) {
    if (e.fd >= 0) ::close(e.fd);
  }
  open_ = 0;
}

}  // namespace zelt::test
