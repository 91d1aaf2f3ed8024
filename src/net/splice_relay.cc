#include "net/splice_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/descriptor_ops.h"

namespace zelt {

using net_internal::BlockSigpipeInThisThread;
using net_internal::MonotonicMs;
using net_internal::PollOne;
using net_internal::TakeBackSigpipe;
using net_internal::TransferError;

// The relay's access to the connections' sockets and locks.
class SpliceRelay {
 public:
  static int PassSome(TWinSocketStream& from, TWinSocketStream& to, int capacity, KernelPipe& pipe,
                      bool* delivered);
  // Sends all the pipe holds to `to` (SPLICE_F_MORE when `more`); false
  // when `to` did not take all of it, the rest dropped.
  static bool SendPipe(TWinSocketStream& to, KernelPipe& pipe, bool more);
  static bool SendHeld(TWinSocketStream& to, KernelPipe& pipe) {
    return pipe.pending_ == 0 || SendPipe(to, pipe, false);
  }
};

KernelPipe::~KernelPipe() {
  for (const int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool KernelPipe::Open() {
  if (fds_[0] >= 0) return true;
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Room for a batch of chunks whatever pieces the socket hands over; a
  // pipe left at the default size merely sends smaller batches.
  ::fcntl(fds_[1], F_SETPIPE_SZ, kPipeBytes);
  return true;
}

bool SpliceRelay::SendPipe(TWinSocketStream& to, KernelPipe& pipe, bool more) {
  int left = pipe.pending_;
  pipe.pending_ = 0;
  to.held_back_ = more;
  {
    MutexLock lock(&to.connection_->mu_);
    const int fd = to.connection_->fd_;
    if (fd >= 0) to.connection_->MakeNonBlockingLocked();
    BlockSigpipeInThisThread();
    const int64_t deadline = MonotonicMs() + (to.timeout_ms_ < 0 ? 0 : to.timeout_ms_);
    while (fd >= 0 && left > 0) {
      const ssize_t n = ::splice(pipe.fds_[0], nullptr, fd, nullptr, static_cast<size_t>(left),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
      if (n > 0) {
        left -= static_cast<int>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const int code = n < 0 ? errno : 0;
      if (code == EPIPE) TakeBackSigpipe();
      if (code != EAGAIN) break;  // the client is gone
      const int wait = static_cast<int>(deadline - MonotonicMs());
      if (wait <= 0 || PollOne(fd, POLLOUT, wait) <= 0) break;
    }
  }
  // What the client did not take is read out of the pipe and dropped, so
  // that the pipe is empty for the next batch.
  char sink[4096];
  for (int rest = left; rest > 0;) {
    const ssize_t n = ::read(pipe.fds_[0], sink, std::min<size_t>(sizeof sink, rest));
    if (n > 0) {
      rest -= static_cast<int>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return left == 0;
}

int SpliceRelay::PassSome(TWinSocketStream& from, TWinSocketStream& to, int capacity,
                          KernelPipe& pipe, bool* delivered) {
  *delivered = true;
  if (!pipe.Open()) return -1;  // no pipe to be had: nothing moved
  // Every way out but "collect more" sends what the pipe holds first.
  const auto send_held = [&](bool more) {
    if (pipe.pending_ > 0 && !SendPipe(to, pipe, more)) *delivered = false;
  };
  int got = 0;
  {
    // The sends in this block take the client's lock under the server's.
    // Two connection locks are held together only here and in ReadSome's
    // push, always in that order.
    MutexLock lock(&from.connection_->mu_);
    const int fd = from.connection_->fd_;
    if (fd < 0) {
      send_held(false);
      throw TransferError("Read", ENOTCONN);
    }
    from.connection_->MakeNonBlockingLocked();
    bool waited = false;
    for (;;) {
      const ssize_t n = ::splice(fd, nullptr, pipe.fds_[1], nullptr, static_cast<size_t>(capacity),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n >= 0) {
        got = static_cast<int>(n);
        break;
      }
      if (errno == EINTR) continue;
      const int code = errno;
      // Nothing came in: the server pauses, or the pipe is full. Either
      // way what it holds goes now; then the read is tried again.
      if (code == EAGAIN && pipe.pending_ > 0) {
        send_held(false);
        continue;
      }
      send_held(false);
      if (code == EINVAL) return -1;  // no splicing from this socket: nothing moved
      if (code != EAGAIN) throw TransferError("Read", code);
      if (waited) return 0;
      // The server pauses: what was held back for the next chunk goes now.
      to.Push();
      const int events = PollOne(fd, POLLIN, from.timeout_ms_ < 0 ? 0 : from.timeout_ms_);
      if (events == 0) return 0;
      if (events < 0) throw TransferError("Read", errno);
      waited = true;
    }
  }
  if (got == 0) {  // the answer's end
    send_held(false);
    return 0;
  }
  pipe.pending_ += got;
  // A full chunk is most likely followed by more: chunks are collected in
  // the pipe while they keep coming whole, and sent together, so that the
  // client's socket takes one batch instead of several pieces. The kernel
  // may then hold the batch back to send it with the next, until the server
  // pauses (above) or the answer ends (the client's close sends everything).
  const bool full = got == capacity;
  if (full && pipe.pending_ + capacity <= kSpliceBatchBytes) return got;
  send_held(full);
  return got;
}

int PassSome(TWinSocketStream& from, TWinSocketStream& to, int capacity, KernelPipe& pipe,
             bool* delivered) {
  return SpliceRelay::PassSome(from, to, capacity, pipe, delivered);
}

bool SendHeld(TWinSocketStream& to, KernelPipe& pipe) { return SpliceRelay::SendHeld(to, pipe); }

}  // namespace zelt
