/*
 * Runs a keep-alive HTTP/1.1 origin for tests. The accept thread hands each connection to a Serve
 * thread of its own. Serve uses a WireReader to take one header block at a time, reads the body by
 * chunked framing or Content-Length, records the request under mu_, then writes the handler's
 * answer and loops for the next request. WireReader adds each byte it receives to bytes_received_
 * under that same mu_. The destructor shuts down the listener and every open socket to wake
 * blocked threads, then joins them.
 */
#include "support/keepalive_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "support/loopback.h"

namespace zelt::test {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Buffered reads from one connection. Every wait is bounded by the idle
// time, so a silent peer ends the connection instead of pinning a thread.
class WireReader {
 public:
  // kNone until a Fill fails; kIdle when poll timed out; kPeerClosed when recv returned zero or an
  // error, or when poll itself failed.
  enum class End { kNone, kPeerClosed, kIdle };

  WireReader(int fd, int idle_ms, size_t* counter, std::mutex* counter_mu)
      : fd_(fd), idle_ms_(idle_ms), counter_(counter), counter_mu_(counter_mu) {}

  End end() const { return end_; }

  // The next header block (through its empty line, CRLF or bare LF), or
  // nothing when the connection ended first.
  std::optional<std::string> HeaderBlock() {
    for (;;) {
      const size_t crlf = buffer_.find("\r\n\r\n");
      const size_t lf = buffer_.find("\n\n");
      size_t end = std::string::npos;
      if (crlf != std::string::npos) end = crlf + 4;
      // Takes whichever terminator comes first; with no CRLF pair end is still npos, so any LF
      // pair wins. For "GET / HTTP/1.1\n\nX\r\n\r\n" the LF pair at 14 gives end 16, and the block
      // ends before X.
      if (lf != std::string::npos && lf + 2 < end) end = lf + 2;
      if (end != std::string::npos) return Take(end);
      if (!Fill()) return std::nullopt;
    }
  }

  // Appends exactly `n` bytes to `*out` (true), or, when the connection ends
  // first, what did come (false).
  bool Exactly(size_t n, std::string* out) {
    while (buffer_.size() < n) {
      if (!Fill()) {
        out->append(Take(buffer_.size()));
        return false;
      }
    }
    out->append(Take(n));
    return true;
  }

  // Appends one line, its LF included (true), or what came of it before
  // the connection ended (false).
  bool Line(std::string* out) {
    for (;;) {
      const size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        out->append(Take(lf + 1));
        return true;
      }
      if (!Fill()) {
        out->append(Take(buffer_.size()));
        return false;
      }
    }
  }

 private:
  std::string Take(size_t n) {
    std::string piece = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return piece;
  }

  bool Fill() {
    char chunk[65536];
    for (;;) {
      pollfd entry{fd_, POLLIN, 0};
      // Each wait gets the full idle time afresh, so a peer that sends a little within every
      // interval keeps the connection open.
      const int ready = ::poll(&entry, 1, idle_ms_);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        end_ = End::kIdle;
        return false;
      }
      const ssize_t n = ready < 0 ? -1 : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        end_ = End::kPeerClosed;
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      // Bytes are counted when they arrive, not when they are consumed, so the total includes a
      // request the origin never finishes reading.
      std::lock_guard<std::mutex> lock(*counter_mu_);
      *counter_ += static_cast<size_t>(n);
      return true;
    }
  }

  const int fd_;
  const int idle_ms_;
  size_t* const counter_;         // owned by the origin, under *counter_mu_
  std::mutex* const counter_mu_;  // the origin's mu_
  std::string buffer_;
  End end_ = End::kNone;
};

// Reads a chunked body into request->body (as framed) and ->content.
bool ReadChunked(WireReader& reader, OriginRequest* request) {
  for (;;) {
    std::string size_line;
    if (!reader.Line(&size_line)) {
      request->body += size_line;
      return false;
    }
    request->body += size_line;
    // strtoul in base 16 stops at the first non-hex character, which skips a chunk extension and
    // the line end: "a;name=first\r\n" gives 10. A line with no leading hex digit also gives 0 and
    // is taken as the last chunk.
    const size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
    if (size == 0) break;
    std::string data;
    const bool whole = reader.Exactly(size, &data);
    request->body += data;
    request->content += data;
    if (!whole) return false;
    std::string line_end;
    if (!reader.Line(&line_end)) {
      request->body += line_end;
      return false;
    }
    request->body += line_end;
  }
  for (;;) {  // trailers, up to the empty line
    std::string trailer;
    const bool whole = reader.Line(&trailer);
    request->body += trailer;
    if (!whole) return false;
    if (trailer == "\r\n" || trailer == "\n") return true;
  }
}

}  // namespace

std::vector<std::string> HeaderLines(std::string_view head) {
  std::vector<std::string> lines;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return lines;
}

std::vector<std::string> HeaderValues(std::string_view head, std::string_view name) {
  std::vector<std::string> values;
  const std::vector<std::string> lines = HeaderLines(head);
  const std::string wanted = Lower(name) + ":";
  // Starts at 1 to skip the request or status line. rfind at position 0 is a prefix test on the
  // lowercased line, so "content-length:" matches "Content-Length:  12 " (trimmed to "12") but not
  // "Content-Length-X: 1".
  for (size_t i = 1; i < lines.size(); ++i) {
    if (Lower(lines[i]).rfind(wanted, 0) != 0) continue;
    std::string value = lines[i].substr(wanted.size());
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    values.push_back(value);
  }
  return values;
}

KeepAliveOrigin::KeepAliveOrigin(Handler handler, int idle_ms)
    : handler_(std::move(handler)), idle_ms_(idle_ms) {
  listen_fd_ = ListenOnLoopback(&port_);
  accept_thread_ = std::thread([this] {
    AcceptUntilStopped(listen_fd_, stopping_, [this](int fd) {
      // connections_ is bumped on the accept thread before the serving thread exists, so numbers
      // start at 1 and follow the order of accepts.
      const int number = ++connections_;
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.insert(fd);
      threads_.emplace_back([this, fd, number] { Serve(fd, number); });
    });
  });
}

KeepAliveOrigin::~KeepAliveOrigin() {
  // stopping_ must be set before the shutdown makes accept4 fail, or AcceptUntilStopped would loop
  // instead of returning.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The accept thread is already joined, so threads_ cannot grow after the swap. The joins run
    // outside the lock because each Serve takes mu_ at its end.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void KeepAliveOrigin::Serve(int fd, int number) {
  WireReader reader(fd, idle_ms_, &bytes_received_, &mu_);
  bool origin_closes = false;
  while (!stopping_) {
    std::optional<std::string> head = reader.HeaderBlock();
    if (!head) break;
    OriginRequest request;
    request.connection = number;
    request.head = *head;
    const std::vector<std::string> length = HeaderValues(request.head, "Content-Length");
    const std::vector<std::string> coding = HeaderValues(request.head, "Transfer-Encoding");
    // Chunked framing wins over Content-Length when both are present, and only the last
    // Transfer-Encoding value is checked.
    const bool chunked =
        !coding.empty() && Lower(coding.back()).find("chunked") != std::string::npos;
    // Only the first Content-Length counts; text that is not a decimal number gives 0, and then no
    // body is read.
    const size_t size = length.empty() ? 0 : std::strtoul(length.front().c_str(), nullptr, 10);
    const std::vector<std::string> expect = HeaderValues(request.head, "Expect");
    if ((chunked || size > 0) && !expect.empty() && Lower(expect.front()) == "100-continue") {
      SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (chunked) {
      request.complete = ReadChunked(reader, &request);
    } else if (size > 0) {
      request.complete = reader.Exactly(size, &request.body);
      request.content = request.body;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A request is recorded even when its body was cut short. The handler is then skipped and
      // the connection ends.
      requests_.push_back(request);
    }
    if (!request.complete) break;
    const OriginAnswer answer = handler_(request);
    bool sent = true;
    // A piece size of 0 sends the whole answer in one step. For 10 bytes with piece 4 the loop
    // sends 4, 4 and 2 bytes, and it pauses after each piece, the last one included.
    const size_t piece = answer.piece > 0 ? answer.piece : answer.bytes.size();
    for (size_t at = 0; sent && at < answer.bytes.size(); at += piece) {
      sent = SendAll(fd, std::string_view(answer.bytes).substr(at, piece));
      if (answer.pause_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.pause_ms));
      }
    }
    if (!sent || answer.close_after) {
      // A failed send without close_after leaves origin_closes false, so the connection is counted
      // as closed by the peer unless the reader had gone idle or the origin is stopping.
      origin_closes = answer.close_after;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A connection that ends during destruction goes into neither count, unless it had already gone
  // idle.
  if (origin_closes || reader.end() == WireReader::End::kIdle) {
    ++closed_by_origin_;
  } else if (!stopping_) {
    ++closed_by_peer_;
  }
  open_fds_.erase(fd);
  ::close(fd);
}

std::vector<OriginRequest> KeepAliveOrigin::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t KeepAliveOrigin::bytes_received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_received_;
}

int KeepAliveOrigin::open_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(open_fds_.size());
}

int KeepAliveOrigin::closed_by_peer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_by_peer_;
}

int KeepAliveOrigin::closed_by_origin() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_by_origin_;
}

// headers are inserted verbatim before Content-Length, so each of their lines must already end in
// CRLF.
OriginAnswer KeepAliveOrigin::WithLength(const std::string& body, const std::string& headers) {
  return {"HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body};
}

OriginAnswer KeepAliveOrigin::Chunked(const std::string& body, size_t chunk_size,
                                      const std::string& headers, const std::string& trailers) {
  std::string bytes = "HTTP/1.1 200 OK\r\n" + headers + "Transfer-Encoding: chunked\r\n\r\n";
  // For "hello world" with chunk_size 5 this gives "5;name=first\r\nhello\r\n5\r\n
  // worl\r\n1\r\nd\r\n", followed by "0\r\n", the trailers and the final CRLF.
  for (size_t at = 0; at < body.size(); at += chunk_size) {
    const size_t n = std::min(chunk_size, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    // An extension on the first chunk: a reader must skip it, not parse it
    // as part of the size.
    bytes +=
        std::string(size) + (at == 0 ? ";name=first" : "") + "\r\n" + body.substr(at, n) + "\r\n";
  }
  return {bytes + "0\r\n" + trailers + "\r\n"};
}

}  // namespace zelt::test
