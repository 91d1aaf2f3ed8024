#pragma once
// An HTTP/1.1 origin on 127.0.0.1 that keeps its connections open, as
// nginx and Apache do with keep-alive: it serves request after request on
// one connection, reads each request's body by Content-Length or chunked
// framing, and after an answer waits for the next request until the peer
// closes or a long idle passes. A proxy that waits for the origin's close
// to end an answer therefore hangs against it, which is what the tests
// that use it look for.
//
// Threads: one accepts, one serves each connection; the record of what
// came (requests, byte counts, how each connection ended) is shared under
// one mutex and read by the test's thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelt::test {

// One request as the origin read it off the wire.
struct OriginRequest {
  int connection = 0;    // 1 for the first connection accepted, and so on
  std::string head;      // request line and headers, through the empty line
  std::string body;      // the body's bytes as they came, chunk framing kept
  std::string content;   // the body with chunk framing removed
  bool complete = true;  // false when the connection ended inside the body
};

// What the handler has the origin write back.
struct OriginAnswer {
  std::string bytes;         // written as they are, interim answers included
  bool close_after = false;  // the origin closes after writing (no keep-alive)
  // With a piece size, the bytes go out in pieces that long with a pause
  // after each, so that a size line or the header block's end is split
  // across the reader's reads.
  size_t piece = 0;
  int pause_ms = 0;
};

class KeepAliveOrigin {
 public:
  using Handler = std::function<OriginAnswer(const OriginRequest&)>;
  // `idle_ms`: how long a connection may stay silent before the origin
  // gives up on it. A request with "Expect: 100-continue" and a body gets
  // "HTTP/1.1 100 Continue" before its body is read, as nginx does.
  explicit KeepAliveOrigin(Handler handler, int idle_ms = 60000);
  ~KeepAliveOrigin();  // closes every connection, joins every thread
  KeepAliveOrigin(const KeepAliveOrigin&) = delete;
  KeepAliveOrigin& operator=(const KeepAliveOrigin&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<OriginRequest> requests() const;
  // Every byte received on every connection, whole requests or not.
  size_t bytes_received() const;
  // Connections still open, and how the others ended.
  int open_connections() const;
  int closed_by_peer() const;    // the proxy (or client) closed first
  int closed_by_origin() const;  // close_after, or the idle ran out

  // "HTTP/1.1 200 OK", `headers`, a Content-Length for `body`, then `body`.
  static OriginAnswer WithLength(const std::string& body, const std::string& headers = "");
  // "HTTP/1.1 200 OK", `headers`, Transfer-Encoding: chunked, then `body` in
  // chunks of `chunk_size` (hex sizes, one with an extension), the last
  // chunk and `trailers` (lines ending in CRLF) and the final empty line.
  static OriginAnswer Chunked(const std::string& body, size_t chunk_size,
                              const std::string& headers = "", const std::string& trailers = "");

 private:
  void Serve(int fd, int number);

  Handler handler_;
  const int idle_ms_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::thread> threads_;
  std::set<int> open_fds_;  // shut down by the destructor to wake their threads
  std::vector<OriginRequest> requests_;
  size_t bytes_received_ = 0;
  int closed_by_peer_ = 0;
  int closed_by_origin_ = 0;
};

// The lines of a header block (request or status line first), without
// their line ends; stops at the empty line.
std::vector<std::string> HeaderLines(std::string_view head);
// The values of every header named `name` (any case), trimmed, in order.
std::vector<std::string> HeaderValues(std::string_view head, std::string_view name);

}  // namespace zelt::test
