#include "net/socket_layer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/server_state.h"
#include "net/descriptor_ops.h"
#include "net/linger_closer.h"

namespace zelt {

using net_internal::Drained;
using net_internal::DrainReadable;
using net_internal::MonotonicMs;
using net_internal::PollOne;
using net_internal::SetNoDelay;
using net_internal::SystemText;
using net_internal::TransferError;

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
  {
    MutexLock abort_lock(&abort_mu_);
    abort_fd_ = fd;
  }
  peer_address_.clear();
  aborting_.store(false, std::memory_order_release);
  nothing_more_ = false;
  nonblocking_ = false;
  open_.store(fd >= 0, std::memory_order_release);
  if (fd >= 0 && no_delay) SetNoDelay(fd);
}

void SocketConnection::ReleaseLocked() {
  {
    MutexLock abort_lock(&abort_mu_);
    abort_fd_ = -1;
  }
  fd_ = -1;
  open_.store(false, std::memory_order_release);
}

void SocketConnection::CloseLocked() {
  const int fd = fd_;
  ReleaseLocked();
  if (fd >= 0) ::close(fd);  // close is never retried on Linux: the fd is gone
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

void SocketConnection::CloseConnection() {
  MutexLock lock(&mu_);
  CloseLocked();
}

void SocketConnection::Abort() {
  {
    // Wakes a call that waits on the socket (it holds mu_), which a bare
    // close would leave waiting.
    MutexLock abort_lock(&abort_mu_);
    aborting_.store(true, std::memory_order_release);
    if (abort_fd_ >= 0) ::shutdown(abort_fd_, SHUT_RDWR);
  }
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

TServerClientWinSocket::TServerClientWinSocket(int fd, const sockaddr_in& peer,
                                               LingerCloser* closer)
    : closer_(closer) {
  Adopt(fd, false);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  MutexLock lock(&mu_);
  peer_address_ = text;
}

void TServerClientWinSocket::CloseConnection() {
  MutexLock lock(&mu_);
  if (fd_ < 0) return;
  if (nothing_more_) {
    bool dropped = false;
    // Nothing unread (or the client has closed): nothing to reset.
    if (DrainReadable(fd_, &dropped) != Drained::kFailed && !dropped) {
      CloseLocked();
      return;
    }
    // The client sent more after all: the careful close below.
  }
  // Most clients have already closed, or close as soon as the answer ends:
  // whatever is there is read at once, and only a client still sending or
  // still open is left to linger.
  if (::shutdown(fd_, SHUT_WR) == 0 && DrainReadable(fd_) == Drained::kEmpty) {
    const int64_t deadline = MonotonicMs() + LingerCloser::kLingerMs;
    if (closer_ != nullptr && closer_->Adopt(fd_, deadline)) {
      ReleaseLocked();
      return;
    }
    for (;;) {  // no closer to take it: linger here
      const int left = static_cast<int>(deadline - MonotonicMs());
      if (left <= 0 || PollOne(fd_, POLLIN, left) <= 0) break;
      if (DrainReadable(fd_) != Drained::kEmpty) break;
    }
  }
  CloseLocked();
}

sockaddr_in TClientSocket::Resolve() const {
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
      throw SocketError(
          "Windows socket error: " +
          std::string(status == EAI_SYSTEM ? SystemText(code) : gai_strerror(status)) + " (" +
          std::to_string(code) + "), on API 'getaddrinfo'");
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
  return target;
}

void TClientSocket::ConnectUpstream() { ConnectTo(Resolve()); }

void TClientSocket::ConnectTo(const sockaddr_in& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError("Can't create new socket");
  int status = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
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

bool IsLocalAddress(in_addr address) {
  const uint32_t host_order = ntohl(address.s_addr);
  if (host_order == INADDR_ANY || (host_order >> 24) == 127) return true;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  bool local = false;
  for (const ifaddrs* entry = interfaces; entry != nullptr && !local; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    local =
        reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address.s_addr;
  }
  ::freeifaddrs(interfaces);
  return local;
}

bool IsOwnListener(const sockaddr_in& target) {
  const int port = ntohs(target.sin_port);
  const int32_t listen_port = ServerState.ListenPort.load(std::memory_order_relaxed);
  const int32_t metrics_port = ServerState.MetricsPort.load(std::memory_order_relaxed);
  const bool own_port =
      (listen_port != 0 && port == listen_port) || (metrics_port != 0 && port == metrics_port);
  return own_port && IsLocalAddress(target.sin_addr);
}

bool TWinSocketStream::WaitReadable(int ms) {
  if (ms < 0) return false;
  MutexLock lock(&connection_->mu_);
  if (connection_->fd_ < 0) return true;  // a closed connection reads as ended at once
  return PollOne(connection_->fd_, POLLIN, ms) > 0;
}

int WaitReadableEither(TWinSocketStream& first, TWinSocketStream& second, int ms) {
  if (ms < 0) return 0;
  // Both locks for the whole wait, the first stream's (the server's) before
  // the second's (the client's), as everywhere two are held.
  SocketConnection& one = *first.connection();
  SocketConnection& two = *second.connection();
  MutexLock first_lock(&one.mu_);
  MutexLock second_lock(&two.mu_);
  const int closed = (one.fd_ < 0 ? kFirstReadable : 0) | (two.fd_ < 0 ? kSecondReadable : 0);
  if (closed != 0) return closed;
  pollfd entries[2] = {{one.fd_, POLLIN, 0}, {two.fd_, POLLIN, 0}};
  const int64_t deadline = MonotonicMs() + ms;
  for (;;) {
    const int n = ::poll(entries, 2, ms);
    if (n > 0) break;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
    ms = static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
  }
  return (entries[0].revents != 0 ? kFirstReadable : 0) |
         (entries[1].revents != 0 ? kSecondReadable : 0);
}

int TWinSocketStream::ReadSome(char* buffer, int capacity, TWinSocketStream* relay_to,
                               bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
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
    if (waited || timeout_ms_ <= 0) {  // readiness without data, or no time to wait
      if (timed_out != nullptr) *timed_out = true;
      return 0;
    }
    // The other connection's lock under this one's, as in PassSome.
    if (relay_to != nullptr) relay_to->Push();
    const int events = PollOne(fd, POLLIN, timeout_ms_);
    if (events == 0) {
      if (timed_out != nullptr) *timed_out = true;
      return 0;
    }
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

void TWinSocketStream::Push() {
  if (!held_back_) return;
  held_back_ = false;
  MutexLock lock(&connection_->mu_);
  if (connection_->fd_ >= 0) SetNoDelay(connection_->fd_);
}

int TWinSocketStream::Write(const char* data, int length, int flags) {
  MutexLock lock(&connection_->mu_);
  const int fd = connection_->fd_;
  if (fd < 0) throw TransferError("Write", ENOTCONN);
  // Taken when a send first has to wait: most writes never do, and need
  // no clock.
  std::optional<int64_t> deadline;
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
    const int64_t now = MonotonicMs();
    if (!deadline) deadline = now + (timeout_ms_ < 0 ? 0 : timeout_ms_);
    const int left = static_cast<int>(*deadline - now);
    if (left <= 0) break;
    const int events = PollOne(fd, POLLOUT, left);
    if (events < 0) throw TransferError("Write", errno);
    if (events == 0) break;  // time-out: the rest of the block is lost
  }
  return sent;
}

}  // namespace zelt
