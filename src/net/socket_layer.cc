#include "net/socket_layer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace zelt {
namespace {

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

// poll() on one descriptor, retried after signals with the time left.
// Returns the revents, or 0 on time-out, or -1 on failure.
int PollOne(int fd, short events, int timeout_ms) {
  const int64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, timeout_ms);
    if (n > 0) return entry.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeout_ms < 0) continue;  // no time limit
    timeout_ms = static_cast<int>(deadline - MonotonicMs());
    if (timeout_ms < 0) timeout_ms = 0;
  }
}

void SetNoDelay(int fd) {
  // Each block is written with one call; without this a small last chunk
  // waits for the peer's delayed acknowledgement of the one before.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// splice() cannot be told MSG_NOSIGNAL: writing to a client that has gone
// would raise SIGPIPE. A thread that splices keeps SIGPIPE blocked from its
// first splice on, and takes back each one raised, so none stays pending.
void BlockSigpipeInThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void TakeBackSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec no_wait{};
  while (::sigtimedwait(&set, nullptr, &no_wait) == SIGPIPE) {
  }
}

}  // namespace

SocketError SystemSocketError(int code, const char* api) {
  return SocketError("Windows socket error: " + SystemText(code) + " (" + std::to_string(code) +
                     "), on API '" + api + "'");
}

SocketConnection::SocketConnection(int fd) { Adopt(fd); }

SocketConnection::~SocketConnection() {
  MutexLock lock(&mu_);
  CloseLocked();
}

void SocketConnection::Adopt(int fd, bool no_delay) {
  MutexLock lock(&mu_);
  CloseLocked();
  fd_ = fd;
  peer_address_.clear();
  nothing_more_ = false;
  nonblocking_ = false;
  open_.store(fd >= 0, std::memory_order_release);
  if (fd >= 0 && no_delay) SetNoDelay(fd);
}

void SocketConnection::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);  // close is never retried on Linux: the fd is gone
  fd_ = -1;
  open_.store(false, std::memory_order_release);
}

std::string SocketConnection::PeerAddress() {
  MutexLock lock(&mu_);
  if (fd_ < 0) return {};
  if (!peer_address_.empty()) return peer_address_;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw SystemSocketError(errno, "getpeername");
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

TServerClientWinSocket::TServerClientWinSocket(int fd, const sockaddr_in& peer) {
  Adopt(fd, false);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  MutexLock lock(&mu_);
  peer_address_ = text;
}

void SocketConnection::CloseConnection() {
  MutexLock lock(&mu_);
  CloseLocked();
}

void SocketConnection::MakeNonBlockingLocked() {
  // Every receive and send here says MSG_DONTWAIT already; splice can only
  // be kept from blocking on a socket by the socket's own flag.
  if (nonblocking_ || fd_ < 0) return;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) nonblocking_ = true;
}

void SocketConnection::ExpectNothingMore() {
  MutexLock lock(&mu_);
  nothing_more_ = true;
}

namespace {

// What is left of closing a client connection after the reply: reading and
// dropping what the client still sends until it closes (or kLingerMs pass),
// then closing. One thread does it for every connection with epoll, so that
// a client thread is free for the next connection as soon as its reply is
// out, instead of waiting a round trip for the client's close.
class LingerCloser {
 public:
  // Takes ownership of `fd`, whose sending side is shut down. False when
  // the closer cannot run (no thread or no epoll): the caller then drains
  // and closes by itself.
  bool Adopt(int fd, int64_t deadline_ms) {
    MutexLock lock(&mu_);
    if (!Start()) return false;
    return AdoptLocked(fd, deadline_ms);
  }

  // Starts the thread now, so that it and its descriptor are there from the
  // listener's start rather than appearing with the first slow client.
  void Prepare() {
    MutexLock lock(&mu_);
    Start();
  }

 private:
  bool AdoptLocked(int fd, int64_t deadline_ms) ZELT_REQUIRES(mu_) {
    // One thread closes for all: on a machine saturated by busy client
    // threads it can fall behind, and every connection it holds is a
    // descriptor. Past a share of the descriptors the client threads
    // linger themselves, which slows them down and lets it catch up,
    // instead of the proxy running out of descriptors for its servers.
    if (pending_.size() >= max_pending_) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = (static_cast<uint64_t>(++sequence_) << 32) | static_cast<uint32_t>(fd);
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    pending_[fd] = sequence_;
    expiries_.push_back({deadline_ms, fd, sequence_});
    return true;
  }

  struct Expiry {
    int64_t deadline_ms;
    int fd;
    uint32_t sequence;
  };

  bool Start() ZELT_REQUIRES(mu_) {
    if (started_) return epoll_fd_ >= 0;
    started_ = true;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      max_pending_ = std::max<size_t>(16, static_cast<size_t>(files.rlim_cur) / 4);
    }
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return false;
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 128 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const bool ok = pthread_create(&thread, &attributes, &LingerCloser::Main, this) == 0;
    pthread_attr_destroy(&attributes);
    if (!ok) {
      ::close(epoll_fd_);
      epoll_fd_ = -1;
    }
    return ok;
  }

  static void* Main(void* self) {
    static_cast<LingerCloser*>(self)->Loop();
    return nullptr;
  }

  // Closes `fd` if it is still the connection registered as `sequence`.
  void Finish(int fd, uint32_t sequence) ZELT_REQUIRES(mu_) {
    const auto found = pending_.find(fd);
    if (found == pending_.end() || found->second != sequence) return;
    pending_.erase(found);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
  }

  void Loop() {
    epoll_event events[64];
    char sink[4096];
    for (;;) {
      int wait_ms = TServerClientWinSocket::kLingerMs;
      {
        MutexLock lock(&mu_);
        if (!expiries_.empty()) {
          wait_ms = static_cast<int>(expiries_.front().deadline_ms - MonotonicMs());
          if (wait_ms < 0) wait_ms = 0;
        }
      }
      const int n = ::epoll_wait(epoll_fd_, events, 64, wait_ms);
      MutexLock lock(&mu_);
      for (int i = 0; i < n; ++i) {
        const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
        const auto sequence = static_cast<uint32_t>(events[i].data.u64 >> 32);
        const auto found = pending_.find(fd);
        if (found == pending_.end() || found->second != sequence) continue;
        ssize_t got;
        do {
          got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        } while (got > 0 || (got < 0 && errno == EINTR));
        // End of stream or a real error: the client is done with us.
        if (got == 0 || errno != EAGAIN) Finish(fd, sequence);
      }
      const int64_t now = MonotonicMs();
      while (!expiries_.empty() && expiries_.front().deadline_ms <= now) {
        Finish(expiries_.front().fd, expiries_.front().sequence);
        expiries_.pop_front();
      }
      // Entries already finished by their client's close linger in the
      // queue until their deadline; they are harmless and bounded by the
      // connections of one linger period.
    }
  }

  // Guards everything below; never held across a wait.
  Mutex mu_;
  bool started_ ZELT_GUARDED_BY(mu_) = false;
  int epoll_fd_ = -1;  // set once under mu_ before the thread starts
  uint32_t sequence_ ZELT_GUARDED_BY(mu_) = 0;
  std::unordered_map<int, uint32_t> pending_ ZELT_GUARDED_BY(mu_);
  size_t max_pending_ ZELT_GUARDED_BY(mu_) = 4096;  // a quarter of the descriptors
  std::deque<Expiry> expiries_ ZELT_GUARDED_BY(mu_);
};

LingerCloser& Closer() {
  static LingerCloser* closer = new LingerCloser;  // lives until the process ends
  return *closer;
}

}  // namespace

void TServerClientWinSocket::PrepareCloser() { Closer().Prepare(); }

void TServerClientWinSocket::CloseConnection() {
  MutexLock lock(&mu_);
  if (fd_ < 0) return;
  char sink[4096];
  if (nothing_more_) {
    ssize_t n;
    do {
      n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Nothing unread (or the client has closed): nothing to reset.
    if (n == 0 || (n < 0 && errno == EAGAIN)) {
      CloseLocked();
      return;
    }
    // The client sent more after all: the careful close below.
  }
  if (::shutdown(fd_, SHUT_WR) == 0) {
    // Most clients have already closed, or close as soon as the answer
    // ends: whatever is there is read at once, and only a client still
    // sending or still open is left to the closer.
    ssize_t n;
    do {
      n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    } while (n > 0 || (n < 0 && errno == EINTR));
    if (n < 0 && errno == EAGAIN) {
      const int64_t deadline = MonotonicMs() + kLingerMs;
      if (Closer().Adopt(fd_, deadline)) {
        fd_ = -1;
        open_.store(false, std::memory_order_release);
        return;
      }
      for (;;) {  // no closer: linger here
        const int left = static_cast<int>(deadline - MonotonicMs());
        if (left <= 0) break;
        const int events = PollOne(fd_, POLLIN, left);
        if (events <= 0) break;
        n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0) break;  // the client has closed: nothing left to reset
        if (n < 0 && errno != EINTR && errno != EAGAIN) break;
      }
    }
  }
  CloseLocked();
}

void TServerClientWinSocket::Abort() {
  MutexLock lock(&mu_);
  // shutdown() first: it wakes a thread that waits on this socket in
  // WaitReadable, which a bare close() would leave waiting.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  CloseLocked();
}

void TClientSocket::ConnectUpstream() {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(static_cast<uint32_t>(Port) & 0xFFFF));
  if (!Host.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(Host.c_str(), nullptr, &hints, &found);
    if (status != 0 || found == nullptr) {
      if (found != nullptr) ::freeaddrinfo(found);
      const int code = status == EAI_SYSTEM ? errno : status;
      throw SocketError("Windows socket error: " +
                        std::string(status == EAI_SYSTEM ? SystemText(code) : gai_strerror(status)) +
                        " (" + std::to_string(code) + "), on API 'getaddrinfo'");
    }
    target.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  } else if (!Address.empty()) {
    // Four decimal numbers and nothing else: "127.1" or "2130706433" name no
    // address here, so a rule about 127.0.0.1 cannot be passed by spelling
    // the same address another way.
    if (::inet_pton(AF_INET, Address.c_str(), &target.sin_addr) != 1) {
      throw SystemSocketError(EINVAL, "inet_pton");
    }
  } else {
    throw SocketError("No address specified");
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError("Can't create new socket");
  int status = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
  if (status != 0 && errno == EINTR) {
    // A signal cut the connect short after it had started: wait it out.
    PollOne(fd, POLLOUT, -1);
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    status = error == 0 ? 0 : -1;
    errno = error;
  }
  if (status != 0) {
    const int code = errno;
    ::close(fd);
    throw SystemSocketError(code, "connect");
  }
  Adopt(fd);
}

bool TWinSocketStream::WaitReadable(int ms) {
  if (ms < 0) return false;
  int fd;
  {
    MutexLock lock(&connection_->mu_);
    fd = connection_->fd_;
  }
  if (fd < 0) return true;  // a closed connection reads as ended at once
  return PollOne(fd, POLLIN, ms) > 0;
}

int WaitReadableEither(TWinSocketStream& first, TWinSocketStream& second, int ms) {
  if (ms < 0) return 0;
  pollfd entries[2];
  int ready = 0;
  TWinSocketStream* const streams[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    SocketConnection* const connection = streams[i]->connection();
    MutexLock lock(&connection->mu_);
    entries[i] = {connection->fd_, POLLIN, 0};
    if (connection->fd_ < 0) ready |= 1 << i;
  }
  if (ready != 0) return ready;
  const int64_t deadline = MonotonicMs() + ms;
  for (;;) {
    const int n = ::poll(entries, 2, ms);
    if (n > 0) break;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
    ms = static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
  }
  for (int i = 0; i < 2; ++i) {
    if (entries[i].revents != 0) ready |= 1 << i;
  }
  return ready;
}

int TWinSocketStream::ReadSome(char* buffer, int capacity, TWinSocketStream* relay_to) {
  MutexLock lock(&connection_->mu_);
  const int fd = connection_->fd_;
  if (fd < 0) throw TransferError("Read", ENOTCONN);
  // Data is usually there already (the callers wait for readability
  // first): try the receive before paying for a wait.
  bool waited = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw TransferError("Read", errno);
    if (waited) return 0;  // readiness without data: nothing came
    // The other connection's lock under this one's, as in PassSome.
    if (relay_to != nullptr) relay_to->Push();
    const int events = PollOne(fd, POLLIN, timeout_ms_ < 0 ? 0 : timeout_ms_);
    if (events == 0) return 0;  // time-out
    if (events < 0) throw TransferError("Read", errno);
    waited = true;
  }
}

int TWinSocketStream::WriteBlock(const char* data, int length) {
  held_back_ = false;  // a send without MSG_MORE sends what was held too
  return Write(data, length, 0);
}

int TWinSocketStream::WriteBlockMore(const char* data, int length) {
  held_back_ = true;
  return Write(data, length, MSG_MORE);
}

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

bool TWinSocketStream::SendPipe(TWinSocketStream& to, KernelPipe& pipe, bool more) {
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
      const ssize_t n = ::splice(pipe.read_end(), nullptr, fd, nullptr, static_cast<size_t>(left),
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
    const ssize_t n = ::read(pipe.read_end(), sink, std::min<size_t>(sizeof sink, rest));
    if (n > 0) {
      rest -= static_cast<int>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return left == 0;
}

int TWinSocketStream::PassSome(TWinSocketStream& to, int capacity, KernelPipe& pipe,
                               bool* delivered) {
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
    MutexLock lock(&connection_->mu_);
    const int fd = connection_->fd_;
    if (fd < 0) {
      send_held(false);
      throw TransferError("Read", ENOTCONN);
    }
    connection_->MakeNonBlockingLocked();
    bool waited = false;
    for (;;) {
      const ssize_t n = ::splice(fd, nullptr, pipe.write_end(), nullptr,
                                 static_cast<size_t>(capacity), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
      const int events = PollOne(fd, POLLIN, timeout_ms_ < 0 ? 0 : timeout_ms_);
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
  if (full && pipe.pending_ + capacity <= kBatchBytes) return got;
  send_held(full);
  return got;
}

bool TWinSocketStream::SendHeld(TWinSocketStream& to, KernelPipe& pipe) {
  return pipe.pending_ == 0 || SendPipe(to, pipe, false);
}

void TWinSocketStream::Push() {
  if (!held_back_) return;
  held_back_ = false;
  MutexLock lock(&connection_->mu_);
  // Setting TCP_NODELAY (again) sends whatever the socket holds back.
  if (connection_->fd_ >= 0) SetNoDelay(connection_->fd_);
}

int TWinSocketStream::Write(const char* data, int length, int flags) {
  MutexLock lock(&connection_->mu_);
  const int fd = connection_->fd_;
  if (fd < 0) throw TransferError("Write", ENOTCONN);
  const int64_t deadline = MonotonicMs() + (timeout_ms_ < 0 ? 0 : timeout_ms_);
  int sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd, data + sent, static_cast<size_t>(length - sent),
                             MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw TransferError("Write", errno);
    const int left = static_cast<int>(deadline - MonotonicMs());
    if (left <= 0) break;
    const int events = PollOne(fd, POLLOUT, left);
    if (events < 0) throw TransferError("Write", errno);
    if (events == 0) break;  // time-out: the rest of the block is lost
  }
  return sent;
}

}  // namespace zelt
