#include "net/tunnel_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/descriptor_ops.h"

namespace zelt {

using net_internal::BlockSigpipeInThisThread;
using net_internal::MonotonicMs;
using net_internal::TakeBackSigpipe;

namespace {

// How much one read takes into a direction's pipe, and the pipe's size: a
// long download moves in few large steps (a pipe left at the kernel's
// 64 KiB merely takes smaller ones).
constexpr int kStepBytes = 1024 * 1024;

// How many steps one direction takes in a row while its source keeps
// data ready and its destination keeps taking it, before the other
// direction and the stop are looked at again.
constexpr int kStepsInARow = 16;

// How often a wait that does not watch the client's socket looks whether
// the server is stopping.
constexpr int kStopCheckMs = 200;

// One way through the tunnel: from one socket into a pipe and out to the
// other socket.
class Direction {
 public:
  Direction(int from, int to) : from_(from), to_(to) {}
  ~Direction() {
    for (const int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  bool Open() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    ::fcntl(pipe_[1], F_SETPIPE_SZ, kStepBytes);
    return true;
  }

  // A read is wanted only once the last one has gone on: one batch in
  // flight per direction, and no busy loop while the other side is full.
  bool wants_read() const { return reading_ && pending_ == 0; }
  bool wants_write() const { return pending_ > 0; }
  bool done() const { return done_; }

  // Reads what the source has (when `read`) and sends on what the pipe
  // holds. Returns the bytes read, or -1 when the tunnel must end (a
  // socket failed, or the destination is gone).
  int64_t Step(bool read) {
    int64_t got = 0;
    for (int step = 0; step < kStepsInARow; ++step) {
      const int64_t n = StepOnce(read);
      if (n <= 0) return n < 0 ? -1 : got;
      got += n;
      if (pending_ > 0) break;  // the destination is full: wait for it
    }
    return got;
  }

 private:
  // One read (when `read`) and the sends of what the pipe holds.
  int64_t StepOnce(bool read) {
    int64_t got = 0;
    if (read && wants_read()) {
      const ssize_t n = ::splice(from_, nullptr, pipe_[1], nullptr, kStepBytes,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        pending_ += n;
        got = n;
      } else if (n == 0) {
        reading_ = false;  // the end of stream: passed on below
      } else if (errno != EAGAIN && errno != EINTR) {
        return -1;
      }
    }
    while (pending_ > 0) {
      const ssize_t n = ::splice(pipe_[0], nullptr, to_, nullptr, static_cast<size_t>(pending_),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        pending_ -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;  // the destination is full: wait for it
      if (n < 0 && errno == EPIPE) TakeBackSigpipe();
      return -1;
    }
    if (!reading_ && pending_ == 0 && !done_) {
      ::shutdown(to_, SHUT_WR);  // the half-close, passed on
      done_ = true;
    }
    return got;
  }

  const int from_;
  const int to_;
  int pipe_[2] = {-1, -1};
  int64_t pending_ = 0;  // in the pipe, not yet sent on
  bool reading_ = true;  // the source has not ended
  bool done_ = false;    // ended and passed on
};

}  // namespace

// The relay's access to the connections' sockets and locks.
class TunnelRelay {
 public:
  static TunnelTotals Run(TWinSocketStream& client, TWinSocketStream& server, int idle_ms,
                          const TunnelMeter& meter);
};

TunnelTotals TunnelRelay::Run(TWinSocketStream& client, TWinSocketStream& server, int idle_ms,
                              const TunnelMeter& meter) {
  TunnelTotals totals;
  SocketConnection& upstream = *server.connection();
  SocketConnection& browser = *client.connection();
  MutexLock server_lock(&upstream.mu_);
  MutexLock client_lock(&browser.mu_);
  if (upstream.fd_ < 0 || browser.fd_ < 0) return totals;
  upstream.MakeNonBlockingLocked();
  browser.MakeNonBlockingLocked();
  BlockSigpipeInThisThread();
  Direction up(browser.fd_, upstream.fd_), down(upstream.fd_, browser.fd_);
  if (!up.Open() || !down.Open()) return totals;

  int64_t last_move = MonotonicMs();
  while (!(up.done() && down.done())) {
    if (browser.aborting_.load(std::memory_order_acquire)) break;  // the stop
    const int wait = static_cast<int>(last_move + idle_ms - MonotonicMs());
    if (wait <= 0) break;  // silence both ways
    const short client_events =
        static_cast<short>((up.wants_read() ? POLLIN : 0) | (down.wants_write() ? POLLOUT : 0));
    const short server_events =
        static_cast<short>((down.wants_read() ? POLLIN : 0) | (up.wants_write() ? POLLOUT : 0));
    // A socket with nothing asked of it is left out: a hang-up on it would
    // wake the wait over and over. The stop is then seen within kStopCheckMs.
    pollfd entries[2] = {{client_events != 0 ? browser.fd_ : -1, client_events, 0},
                         {server_events != 0 ? upstream.fd_ : -1, server_events, 0}};
    const bool both_watched = client_events != 0 && server_events != 0;
    const int ready = ::poll(entries, 2, both_watched ? wait : std::min(wait, kStopCheckMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;  // the loop's tests end it
    if (((entries[0].revents | entries[1].revents) & POLLERR) != 0) break;
    // A hang-up still leaves what arrived before it to be read.
    const bool client_readable = (entries[0].revents & (POLLIN | POLLHUP)) != 0;
    const bool server_readable = (entries[1].revents & (POLLIN | POLLHUP)) != 0;
    const int64_t from_client = up.Step(client_readable);
    const int64_t from_server = down.Step(server_readable);
    if (from_client < 0 || from_server < 0) break;
    if (from_client > 0 || from_server > 0) {
      last_move = MonotonicMs();
      totals.from_client += from_client;
      totals.from_server += from_server;
      if (meter) meter(from_client, from_server);
    }
  }
  return totals;
}

TunnelTotals RunTunnel(TWinSocketStream& client, TWinSocketStream& server, int idle_ms,
                       const TunnelMeter& meter) {
  return TunnelRelay::Run(client, server, idle_ms, meter);
}

}  // namespace zelt
