#pragma once
// Loopback clients and a small origin server for end-to-end tests. All
// traffic stays on 127.0.0.0/8.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace zelt::test {

// A listening socket on 127.0.0.1, on a port the kernel picks (set in
// `*port`). Throws std::runtime_error when it cannot listen.
int ListenOnLoopback(int* port, int backlog = 128);

// Accepts connections on `listen_fd` and hands each to `take`, until
// `stopping` is set and the socket shut down (which wakes the accept). For
// the accepting thread of a test server.
void AcceptUntilStopped(int listen_fd, const std::atomic<bool>& stopping,
                        const std::function<void(int fd)>& take);

// A connected TCP pair on 127.0.0.1, made at once: `outer` is the far end
// (a browser, an origin) that the test drives, `inner` the end handed to the
// code under test, which owns and closes it. `listener` stays open on `port`
// until the destructor, which closes it and `outer` (a test that closes
// `outer` itself sets it to -1).
struct TcpPair {
  TcpPair();
  ~TcpPair();
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
  int listener = -1, outer = -1, inner = -1, port = 0;
};

// Connects to 127.0.0.1:port with the client socket bound to `source` first
// (any 127.x.y.z address works on Linux). Returns the socket, or -1.
int ConnectFrom(int port, const std::string& source = "127.0.0.1");

bool SendAll(int fd, std::string_view data);

// Waits (at most 20 s) for the peer to close, discarding what it sends: an
// origin that holds its connection open until the proxy lets go.
void HoldUntilPeerCloses(int fd);

// Reads until the peer closes, an error, or `timeout_ms` without data.
std::string ReadUntilClose(int fd, int timeout_ms = 30000);

// Connects, sends `request`, reads the whole answer, closes. Empty when the
// connection could not be made.
std::string Exchange(int port, const std::string& request, const std::string& source = "127.0.0.1",
                     int timeout_ms = 30000);

// "GET http://127.0.0.1:<port><path> HTTP/1.0\r\n\r\n" and the like.
std::string ProxyRequest(const std::string& method, int origin_port, const std::string& path,
                         const std::string& headers = "");

// An origin server on 127.0.0.1 (ephemeral port). Each connection runs on a
// thread of its own: the request is read (up to the end of the header block,
// or whatever came within a short wait), recorded, and handed to the
// handler, which writes the answer; the connection is closed afterwards.
class TestOrigin {
 public:
  using Handler = std::function<void(int fd, const std::string& request)>;
  explicit TestOrigin(Handler handler);
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;

  // Sends `answer` and closes.
  static Handler Fixed(std::string answer);
  // Sends back exactly the bytes of the request.
  static Handler Echo();
  // Sends "HTTP/1.0 200 OK\r\n\r\npage <path>" with the path of the
  // request line: each path gets a page of its own, and a cache a row or
  // file of its own for it.
  static Handler NamedPage();

 private:
  void StartServing(int fd);  // on a detached thread of its own

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  mutable Mutex mu_;
  CondVar idle_;  // signalled when active_ drops to zero
  std::vector<std::string> requests_ ZELT_GUARDED_BY(mu_);
  int active_ ZELT_GUARDED_BY(mu_) = 0;  // connection threads still running (they are detached)
};

}  // namespace zelt::test
