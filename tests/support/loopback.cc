/*
 * Loopback networking for end-to-end tests. ListenOnLoopback and AcceptUntilStopped give a test
 * server its socket and its accept loop. The client helpers connect, send, and read until the peer
 * closes. TestOrigin combines these into an origin that serves one request per connection. It
 * counts its detached serving threads in active_ under mu_, and its destructor waits on idle_
 * until that count reaches zero.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/zelt_process.h"

namespace zelt::test {

int ListenOnLoopback(int* port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero, so bind lets the kernel pick a free one, which getsockname then
  // reads back into *port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

void AcceptUntilStopped(int listen_fd, const std::atomic<bool>& stopping,
                        const std::function<void(int fd)>& take) {
  while (!stopping) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      take(fd);
    } else if (stopping) {
      return;
    }
  }
}

void HoldUntilPeerCloses(int fd) {
  char sink[4096];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // Each poll waits up to 20 s afresh, so a peer that keeps sending keeps the hold going. A
    // silent spell, a close or an error ends it.
    if (::poll(&entry, 1, 20000) <= 0) return;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

TcpPair::TcpPair() {
  listener = ListenOnLoopback(&port, 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  outer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(outer, reinterpret_cast<sockaddr*>(&address), sizeof address);
  inner = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TcpPair::~TcpPair() {
  if (outer >= 0) ::close(outer);
  ::close(listener);
}

int ConnectFrom(int port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  // Binding first fixes the connection's source address; the zero port lets the kernel pick the
  // local port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadUntilClose(int fd, int timeout_ms) {
  std::string received;
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // The timeout covers each gap between reads, not the whole read, so a steady sender can keep
    // this going past timeout_ms.
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

std::string Exchange(int port, const std::string& request, const std::string& source,
                     int timeout_ms) {
  const int fd = ConnectFrom(port, source);
  if (fd < 0) return {};
  SendAll(fd, request);
  std::string answer = ReadUntilClose(fd, timeout_ms);
  ::close(fd);
  return answer;
}

std::string ProxyRequest(const std::string& method, int origin_port, const std::string& path,
                         const std::string& headers) {
  return method + " http://127.0.0.1:" + std::to_string(origin_port) + path + " HTTP/1.0\r\n" +
         headers + "\r\n";
}

TestOrigin::TestOrigin(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ListenOnLoopback(&port_);
  accept_thread_ = std::thread(
      [this] { AcceptUntilStopped(listen_fd_, stopping_, [this](int fd) { StartServing(fd); }); });
}

TestOrigin::~TestOrigin() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  // The detached threads use handler_ and mu_, so the object must outlive the last of them. Once
  // the accept thread is joined, active_ can only fall.
  MutexLock lock(&mu_);
  while (active_ != 0) idle_.Wait(&mu_);
}

std::vector<std::string> TestOrigin::requests() const {
  MutexLock lock(&mu_);
  return requests_;
}

void TestOrigin::StartServing(int fd) {
  ++connections_;
  {
    MutexLock lock(&mu_);
    // The connection is counted before its thread starts, so the destructor cannot see zero while
    // it is about to be served.
    ++active_;
  }
  std::thread([this, fd] {
    // The proxy sends the request with one write; read until the header
    // block ends or nothing more comes for a moment.
    std::string request;
    char buffer[16384];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd entry{fd, POLLIN, 0};
      // The first bytes get up to 5 s, later ones 200 ms. A request that never ends its header
      // block is taken as whatever came before the gap.
      if (::poll(&entry, 1, request.empty() ? 5000 : 200) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      MutexLock record(&mu_);
      requests_.push_back(request);
    }
    handler_(fd, request);
    ::close(fd);
    MutexLock lock(&mu_);
    if (--active_ == 0) idle_.SignalAll();
  }).detach();
}

TestOrigin::Handler TestOrigin::Fixed(std::string answer) {
  return [answer = std::move(answer)](int fd, const std::string&) { SendAll(fd, answer); };
}

TestOrigin::Handler TestOrigin::Echo() {
  return [](int fd, const std::string& request) { SendAll(fd, request); };
}

TestOrigin::Handler TestOrigin::NamedPage() {
  return [](int fd, const std::string& request) {
    // For "GET /a/b HTTP/1.0", start lands on the slash and the path runs to the next space,
    // giving "page /a/b".
    const size_t start = request.find(" /") + 1;
    SendAll(fd, "HTTP/1.0 200 OK\r\n\r\npage " +
                    request.substr(start, request.find(' ', start) - start));
  };
}

}  // namespace zelt::test
