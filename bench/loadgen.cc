#include "loadgen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace zelt::bench {
namespace {

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

sockaddr_in ResolveIPv4(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("cannot resolve " + host);
  }
  address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "HTTP/1.0 200 OK" or "HTTP/1.1 200" and nothing else.
bool StatusIs200(std::string_view head) {
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || (head[7] != '0' && head[7] != '1')) {
    return false;
  }
  if (head.substr(8, 4) != " 200") return false;
  return head.size() == 12 || head[12] == ' ' || head[12] == '\r' || head[12] == '\n';
}

// "HTTP/1.x 2dd", the status line of a proxy that opened the tunnel (a
// CONNECT is answered "200 Connection established", but any 2xx is success).
bool StatusIs2xx(std::string_view head) {
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || (head[7] != '0' && head[7] != '1')) {
    return false;
  }
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (head[8] != ' ' || head[9] != '2' || !digit(head[10]) || !digit(head[11])) return false;
  return head.size() == 12 || head[12] == ' ' || head[12] == '\r' || head[12] == '\n';
}

// Where the header block in `buffer` ends: the offset of its blank line,
// with the line break's length in `*marker` (4 for CRLF CRLF, 2 for bare
// LFs), or npos. `before` is how much of the buffer was searched already:
// the blank line may straddle two reads, so the search starts a little
// before it.
size_t FindHeadEnd(const std::string& buffer, size_t before, size_t* marker) {
  const size_t from = before >= 3 ? before - 3 : 0;
  size_t end = buffer.find("\r\n\r\n", from);
  *marker = 4;
  if (end == std::string::npos) {
    end = buffer.find("\n\n", from == 0 ? 0 : from + 1);
    *marker = 2;
  }
  return end;
}

// The value of the first header `name` in a header block (the status line
// included), without the blanks around it or the line's CR; nullopt when absent.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  size_t line_start = head.find('\n');
  while (line_start != std::string_view::npos && line_start + 1 < head.size()) {
    ++line_start;
    const size_t line_end = head.find('\n', line_start);
    std::string_view line =
        head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                   : line_end - line_start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoreCase(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      return value;
    }
    line_start = line_end;
  }
  return std::nullopt;
}

// Whether a Transfer-Encoding value ends in "chunked" (the last coding is the
// one that frames the body; "gzip, chunked" is chunked too).
bool IsChunked(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  constexpr std::string_view kChunked = "chunked";
  return value.size() >= kChunked.size() &&
         EqualsIgnoreCase(value.substr(value.size() - kChunked.size()), kChunked);
}

// The Content-Length of a header block (the status line included), or -1.
int64_t ContentLength(std::string_view head) {
  const std::optional<std::string_view> value = HeaderValue(head, "content-length");
  if (!value) return -1;
  int64_t length = 0;
  bool digits = false;
  for (char c : *value) {
    if (c < '0' || c > '9') break;
    length = length * 10 + (c - '0');
    digits = true;
  }
  return digits ? length : -1;
}

// What all worker threads of one run share.
struct Run {
  const LoadOptions& options;
  sockaddr_in target{};
  std::string request_head;  // "GET <url-up-to-path>"
  std::string request_tail;  // " HTTP/1.x\r\nHost: ...\r\n...\r\n"
  // The CONNECT sent before each GET; empty without a tunnel.
  std::string connect_request;
  Clock::time_point stop_issuing;
  std::atomic<int64_t> issued{0};

  explicit Run(const LoadOptions& o) : options(o) {}

  // Takes the number of the next request, or false when the run has issued
  // all it should.
  bool TakeTicket(int64_t* number) {
    if (options.requests > 0) {
      *number = issued.fetch_add(1, std::memory_order_relaxed);
      return *number < options.requests;
    }
    if (Clock::now() >= stop_issuing) return false;
    *number = issued.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  std::string Request(int64_t number) const {
    std::string request = request_head;
    if (options.unique_urls) {
      request += options.url.path.find('?') == std::string::npos ? "?n=" : "&n=";
      request += options.unique_tag;
      request += std::to_string(number);
    }
    request += request_tail;
    return request;
  }
};

// kOpeningTunnel: the CONNECT is sent, its answer not yet read (tunnels only).
enum class Phase { kIdle, kConnecting, kOpeningTunnel, kReading };

// Where an answer's body ends when the server may keep the connection open.
enum class Framing { kUntilClose, kLength, kChunked };

// Follows a chunked body as it arrives, counting the data bytes of its
// chunks, until the last chunk and the trailer have come. Chunk extensions
// and trailer fields are skipped; anything else is a framing error.
class ChunkedBody {
 public:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kBad };

  // Takes the next received bytes and adds the chunk data among them to
  // `*data_bytes`; returns how many of `data` belong to the body (fewer than
  // all when the body ends inside it).
  size_t Take(std::string_view data, int64_t* data_bytes) {
    size_t used = 0;
    while (used < data.size() && state_ != State::kDone && state_ != State::kBad) {
      if (state_ == State::kData) {
        const size_t n =
            static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(data.size() - used)));
        *data_bytes += static_cast<int64_t>(n);
        left_ -= static_cast<int64_t>(n);
        used += n;
        if (left_ == 0) state_ = State::kDataEnd;
        continue;
      }
      const char c = data[used++];
      if (c != '\n') {
        // A size line or trailer field this long is not an answer we expect.
        if (line_.size() >= kMaxLine) state_ = State::kBad;
        line_.push_back(c);
        continue;
      }
      EndLine();
      line_.clear();
    }
    return used;
  }

  State state() const { return state_; }

 private:
  static constexpr size_t kMaxLine = 4096;

  void EndLine() {
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    switch (state_) {
      case State::kSize: {
        int64_t size = 0;
        size_t digits = 0;
        for (; digits < line.size(); ++digits) {
          const char c = line[digits];
          const int v = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
          if (v < 0) break;
          if (size > (int64_t{1} << 40)) {  // no test answer is a terabyte
            state_ = State::kBad;
            return;
          }
          size = size * 16 + v;
        }
        const bool rest_ok = digits == line.size() || line[digits] == ';' || line[digits] == ' ' ||
                             line[digits] == '\t';
        if (digits == 0 || !rest_ok) {
          state_ = State::kBad;
        } else if (size == 0) {
          state_ = State::kTrailer;
        } else {
          left_ = size;
          state_ = State::kData;
        }
        return;
      }
      case State::kDataEnd:
        state_ = line.empty() ? State::kSize : State::kBad;
        return;
      case State::kTrailer:
        if (line.empty()) state_ = State::kDone;
        return;
      default:
        return;
    }
  }

  State state_ = State::kSize;
  int64_t left_ = 0;  // data bytes still to come in the current chunk
  std::string line_;  // the size line or trailer field read so far
};

struct Slot {
  int fd = -1;
  Phase phase = Phase::kIdle;
  std::string request;
  std::string head;  // received bytes until the end of the header block
  bool head_done = false;
  bool status_ok = false;
  int64_t content_length = -1;
  int64_t body = 0;
  Clock::time_point start;
  // Reading by framing (LoadOptions::http11) only:
  Framing framing = Framing::kUntilClose;
  ChunkedBody chunked;
  bool complete = false;       // the body has ended by its framing
  bool framing_error = false;  // bytes past the end, or a broken chunked body
};

enum class Outcome { kOk, kConnect, kStatus, kLength, kIo, kTimeout };

constexpr size_t kMaxHead = 64 * 1024;

// One thread's share of the clients: an epoll loop over its slots.
class Worker {
 public:
  Worker(Run* run, int slots) : run_(run), framed_(run->options.http11), slots_(slots) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw std::runtime_error("epoll_create1 failed");
    buffer_.resize(256 * 1024);
  }
  ~Worker() {
    for (Slot& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
    ::close(epoll_fd_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Loop() {
    for (uint32_t i = 0; i < slots_.size(); ++i) StartNext(i);
    epoll_event events[256];
    Clock::time_point last_scan = Clock::now();
    while (active_ > 0) {
      const int ready = ::epoll_wait(epoll_fd_, events, 256, 20);
      if (ready < 0 && errno != EINTR) throw std::runtime_error("epoll_wait failed");
      for (int i = 0; i < ready; ++i) Handle(events[i].data.u32, events[i].events);
      const Clock::time_point now = Clock::now();
      if (MsBetween(last_scan, now) >= 20) {
        last_scan = now;
        ExpireSlow(now);
      }
    }
  }

  LoadResult& result() { return result_; }

 private:
  // Opens the next request's connection in slot `index`, or leaves the slot
  // idle when the run is over.
  void StartNext(uint32_t index) {
    Slot& slot = slots_[index];
    int64_t number = 0;
    while (run_->TakeTicket(&number)) {
      slot.request = run_->Request(number);
      slot.head.clear();
      slot.head_done = slot.status_ok = false;
      slot.content_length = -1;
      slot.body = 0;
      slot.framing = Framing::kUntilClose;
      slot.chunked = ChunkedBody();
      slot.complete = slot.framing_error = false;
      slot.start = Clock::now();
      slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (slot.fd < 0) {
        ++result_.connect_errors;
        continue;
      }
      const int rc =
          ::connect(slot.fd, reinterpret_cast<const sockaddr*>(&run_->target), sizeof run_->target);
      if (rc != 0 && errno != EINPROGRESS) {
        ::close(slot.fd);
        slot.fd = -1;
        ++result_.connect_errors;
        continue;
      }
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.u32 = index;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, slot.fd, &event);
      slot.phase = Phase::kConnecting;
      ++active_;
      return;
    }
    slot.phase = Phase::kIdle;
  }

  void Finish(uint32_t index, Outcome outcome) {
    Slot& slot = slots_[index];
    switch (outcome) {
      case Outcome::kOk:
        ++result_.ok;
        if (run_->options.requests == 0 && Clock::now() <= run_->stop_issuing) {
          ++result_.ok_in_window;
        }
        result_.body_bytes += slot.body;
        result_.latencies_ms.push_back(MsBetween(slot.start, Clock::now()));
        break;
      case Outcome::kConnect:
        ++result_.connect_errors;
        break;
      case Outcome::kStatus:
        ++result_.status_errors;
        break;
      case Outcome::kLength:
        ++result_.length_errors;
        break;
      case Outcome::kIo:
        ++result_.io_errors;
        break;
      case Outcome::kTimeout:
        ++result_.timeouts;
        break;
    }
    ::close(slot.fd);  // also leaves the epoll set
    slot.fd = -1;
    slot.phase = Phase::kIdle;
    --active_;
    StartNext(index);
  }

  void Handle(uint32_t index, uint32_t events) {
    Slot& slot = slots_[index];
    if (slot.phase == Phase::kConnecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return Finish(index, Outcome::kConnect);
      if (!(events & EPOLLOUT)) return;
      // A request line and a Host header fit any empty socket buffer.
      const std::string& first =
          run_->connect_request.empty() ? slot.request : run_->connect_request;
      const ssize_t sent = ::send(slot.fd, first.data(), first.size(), MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(first.size())) return Finish(index, Outcome::kIo);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = index;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, slot.fd, &event);
      slot.phase = run_->connect_request.empty() ? Phase::kReading : Phase::kOpeningTunnel;
      return;
    }
    if (slot.phase == Phase::kOpeningTunnel) return ReadTunnelAnswer(index);
    if (slot.phase == Phase::kReading) ReadAnswer(index);
  }

  // Reads the proxy's answer to CONNECT. On a 2xx the GET goes through the
  // tunnel and the slot moves on to reading its answer; anything else ends
  // the request as a status error without waiting for the proxy's close.
  void ReadTunnelAnswer(uint32_t index) {
    Slot& slot = slots_[index];
    for (;;) {
      const ssize_t n = ::recv(slot.fd, buffer_.data(), buffer_.size(), 0);
      if (n == 0) return Finish(index, Outcome::kStatus);  // closed before a whole answer
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        return Finish(index, Outcome::kIo);
      }
      result_.total_bytes += n;
      const size_t before = slot.head.size();
      slot.head.append(buffer_.data(), static_cast<size_t>(n));
      size_t marker = 0;
      const size_t end = FindHeadEnd(slot.head, before, &marker);
      if (end == std::string::npos) {
        if (slot.head.size() > kMaxHead) return Finish(index, Outcome::kStatus);
        continue;
      }
      if (!StatusIs2xx(std::string_view(slot.head).substr(0, end))) {
        return Finish(index, Outcome::kStatus);
      }
      // Bytes after the blank line came through the tunnel: they are the
      // answer's (a proxy that sends a page after its 200 shows here as a
      // broken answer). A 2xx to CONNECT has no body of its own, whatever
      // Content-Length it names.
      const std::string early = slot.head.substr(end + marker);
      slot.head.clear();
      // The CONNECT has left the socket buffer, so the GET fits as it did.
      const ssize_t sent = ::send(slot.fd, slot.request.data(), slot.request.size(), MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(slot.request.size())) return Finish(index, Outcome::kIo);
      slot.phase = Phase::kReading;
      if (!early.empty() && !TakeAnswer(index, early)) return;
      return ReadAnswer(index);
    }
  }

  // Takes received bytes of the answer to the GET; false when they have
  // decided the request, which is then finished (the slot already reused).
  bool TakeAnswer(uint32_t index, std::string_view data) {
    Slot& slot = slots_[index];
    Take(slot, data);
    if (!slot.head_done && slot.head.size() > kMaxHead) {
      Finish(index, Outcome::kStatus);
      return false;
    }
    // A server that keeps the connection open would hold a refused answer
    // until the time-out: its status line is enough.
    if (framed_ && slot.head_done && !slot.status_ok) {
      Finish(index, Outcome::kStatus);
      return false;
    }
    return true;
  }

  void ReadAnswer(uint32_t index) {
    Slot& slot = slots_[index];
    for (;;) {
      const ssize_t n = ::recv(slot.fd, buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        result_.total_bytes += n;
        if (!TakeAnswer(index, std::string_view(buffer_.data(), static_cast<size_t>(n)))) return;
        continue;
      }
      if (n == 0) return Finish(index, Judge(slot));
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Everything that had arrived has been read, so bytes sent past the
        // body's end in the same burst have shown up as a framing error.
        if (framed_ && slot.complete) return Finish(index, Judge(slot));
        return;
      }
      if (errno == EINTR) continue;
      return Finish(index, Outcome::kIo);
    }
  }

  // Splits received bytes into the header block and the body count.
  void Take(Slot& slot, std::string_view data) const {
    if (slot.head_done) {
      TakeBody(slot, data);
      return;
    }
    const size_t before = slot.head.size();
    slot.head.append(data);
    size_t marker = 0;
    const size_t end = FindHeadEnd(slot.head, before, &marker);
    if (end == std::string::npos) return;
    slot.head_done = true;
    const size_t body_start = end + marker;
    slot.status_ok = StatusIs200(std::string_view(slot.head).substr(0, end));
    slot.content_length = ContentLength(std::string_view(slot.head).substr(0, end));
    if (!framed_) {
      slot.body = static_cast<int64_t>(slot.head.size() - body_start);
      slot.head.resize(end);
      return;
    }
    const std::optional<std::string_view> coding =
        HeaderValue(std::string_view(slot.head).substr(0, end), "transfer-encoding");
    if (coding && IsChunked(*coding)) {
      slot.framing = Framing::kChunked;
    } else if (slot.content_length >= 0) {
      slot.framing = Framing::kLength;
      slot.complete = slot.content_length == 0;
    }
    const std::string first_body = slot.head.substr(body_start);
    slot.head.resize(end);
    TakeBody(slot, first_body);
  }

  // Counts body bytes; when reading by framing, also finds the body's end.
  void TakeBody(Slot& slot, std::string_view data) const {
    if (!framed_ || slot.framing == Framing::kUntilClose) {
      slot.body += static_cast<int64_t>(data.size());
      return;
    }
    if (data.empty()) return;
    if (slot.complete) {
      slot.framing_error = true;  // more than the framing announced
      return;
    }
    if (slot.framing == Framing::kLength) {
      slot.body += static_cast<int64_t>(data.size());
      slot.complete = slot.body >= slot.content_length;
      slot.framing_error = slot.body > slot.content_length;
      return;
    }
    const size_t used = slot.chunked.Take(data, &slot.body);
    switch (slot.chunked.state()) {
      case ChunkedBody::State::kDone:
        slot.complete = true;
        slot.framing_error = used < data.size();
        break;
      case ChunkedBody::State::kBad:
        slot.complete = true;  // nothing after it can be read as this body
        slot.framing_error = true;
        break;
      default:
        break;
    }
  }

  Outcome Judge(const Slot& slot) const {
    if (!slot.head_done || !slot.status_ok) return Outcome::kStatus;
    if (slot.framing_error) return Outcome::kLength;
    // Closed before the framing's end: the body is short.
    if (slot.framing != Framing::kUntilClose && !slot.complete) return Outcome::kLength;
    const int64_t expected =
        run_->options.expect_body >= 0 ? run_->options.expect_body : slot.content_length;
    if (expected >= 0 && slot.body != expected) return Outcome::kLength;
    return Outcome::kOk;
  }

  void ExpireSlow(Clock::time_point now) {
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].phase != Phase::kIdle &&
          MsBetween(slots_[i].start, now) > run_->options.timeout_ms) {
        // Still connecting: the server's listen queue dropped our SYNs. (When
        // it drops the handshake's last ACK instead, the connection looks
        // open to us and ends as a timeout.)
        Finish(i, slots_[i].phase == Phase::kConnecting ? Outcome::kConnect : Outcome::kTimeout);
      }
    }
  }

  Run* run_;
  const bool framed_;  // answers end by their framing, not by the server's close
  std::vector<Slot> slots_;
  int epoll_fd_ = -1;
  int active_ = 0;
  std::vector<char> buffer_;
  LoadResult result_;
};

std::string Fixed(double value, int decimals) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(decimals);
  out << value;
  return out.str();
}

}  // namespace

std::string Url::Authority() const { return host + ":" + std::to_string(port); }

Url ParseUrl(const std::string& text) {
  constexpr std::string_view kScheme = "http://";
  if (text.compare(0, kScheme.size(), kScheme) != 0) {
    throw std::invalid_argument("not an http:// URL: " + text);
  }
  Url url;
  const size_t authority_start = kScheme.size();
  const size_t slash = text.find('/', authority_start);
  const std::string authority = text.substr(authority_start, slash - authority_start);
  url.path = slash == std::string::npos ? "/" : text.substr(slash);
  const size_t colon = authority.rfind(':');
  url.host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    try {
      url.port = std::stoi(authority.substr(colon + 1));
    } catch (const std::exception&) {
      throw std::invalid_argument("bad port in " + text);
    }
  }
  if (url.host.empty() || url.port <= 0 || url.port > 65535) {
    throw std::invalid_argument("bad host or port in " + text);
  }
  return url;
}

double LoadResult::RequestsPerSecond() const {
  if (window_seconds > 0) return static_cast<double>(ok_in_window) / window_seconds;
  return seconds > 0 ? static_cast<double>(ok) / seconds : 0;
}

double LoadResult::MeanMs() const {
  if (latencies_ms.empty()) return 0;
  double sum = 0;
  for (double value : latencies_ms) sum += value;
  return sum / static_cast<double>(latencies_ms.size());
}

double LoadResult::PercentileMs(double fraction) const {
  if (latencies_ms.empty()) return 0;
  const size_t index =
      std::min(latencies_ms.size() - 1,
               static_cast<size_t>(fraction * static_cast<double>(latencies_ms.size())));
  return latencies_ms[index];
}

double LoadResult::MegabytesPerSecond() const {
  return seconds > 0 ? static_cast<double>(body_bytes) / 1e6 / seconds : 0;
}

std::string LoadResult::Summary() const {
  return "ok=" + std::to_string(ok) + " ok_in_window=" + std::to_string(ok_in_window) +
         " errors=" + std::to_string(Errors()) +
         " connect_errors=" + std::to_string(connect_errors) +
         " status_errors=" + std::to_string(status_errors) +
         " length_errors=" + std::to_string(length_errors) +
         " io_errors=" + std::to_string(io_errors) + " timeouts=" + std::to_string(timeouts) +
         " seconds=" + Fixed(seconds, 3) + " rps=" + Fixed(RequestsPerSecond(), 0) +
         " mean_ms=" + Fixed(MeanMs(), 3) + " p50_ms=" + Fixed(PercentileMs(0.5), 3) +
         " p99_ms=" + Fixed(PercentileMs(0.99), 3) +
         " max_ms=" + Fixed(latencies_ms.empty() ? 0 : latencies_ms.back(), 3) +
         " body_bytes=" + std::to_string(body_bytes) +
         " total_bytes=" + std::to_string(total_bytes) +
         " mb_per_s=" + Fixed(MegabytesPerSecond(), 1);
}

LoadResult RunLoad(const LoadOptions& options) {
  Run run(options);
  const bool via_proxy = !options.proxy_host.empty();
  if (options.tunnel && !via_proxy) throw std::invalid_argument("a tunnel needs a proxy");
  run.target = via_proxy ? ResolveIPv4(options.proxy_host, options.proxy_port)
                         : ResolveIPv4(options.url.host, options.url.port);
  const std::string authority = options.url.port == 80 ? options.url.host : options.url.Authority();
  if (options.tunnel) {
    // CONNECT names the port even when it is 80; nothing else is sent, so
    // that every proxy sees the same minimal request.
    run.connect_request = "CONNECT " + options.url.Authority() +
                          " HTTP/1.1\r\nHost: " + options.url.Authority() + "\r\n\r\n";
  }
  // Through a tunnel the GET reaches the origin as it is, so it takes the
  // origin's form, not a proxy's.
  const bool to_proxy = via_proxy && !options.tunnel;
  run.request_head = "GET ";
  if (to_proxy) run.request_head += "http://" + authority;
  run.request_head += options.url.path;
  if (options.http11) {
    // What a browser sends for a page it fetches: it asks to keep the
    // connection (of the proxy, when it has one), names itself and takes
    // any type. No Accept-Encoding: the origin's bodies stay as they are,
    // so their lengths can be checked.
    run.request_tail = " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                       (to_proxy ? "Proxy-Connection" : "Connection") +
                       ": keep-alive\r\nUser-Agent: zelt-loadgen/1.0\r\nAccept: */*\r\n\r\n";
  } else {
    run.request_tail = " HTTP/1.0\r\nHost: " + authority + "\r\n\r\n";
  }

  const int clients = std::max(1, options.clients);
  const int threads = std::clamp(options.threads, 1, clients);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    workers.push_back(
        std::make_unique<Worker>(&run, clients / threads + (t < clients % threads ? 1 : 0)));
  }
  const Clock::time_point start = Clock::now();
  run.stop_issuing = start + std::chrono::milliseconds(options.duration_ms);
  std::vector<std::thread> running;
  for (auto& worker : workers) {
    running.emplace_back([&worker] { worker->Loop(); });
  }
  for (auto& thread : running) thread.join();

  LoadResult total;
  total.seconds = MsBetween(start, Clock::now()) / 1000.0;
  if (options.requests == 0)
    total.window_seconds = static_cast<double>(options.duration_ms) / 1000.0;
  for (auto& worker : workers) {
    LoadResult& part = worker->result();
    total.ok += part.ok;
    total.ok_in_window += part.ok_in_window;
    total.connect_errors += part.connect_errors;
    total.status_errors += part.status_errors;
    total.length_errors += part.length_errors;
    total.io_errors += part.io_errors;
    total.timeouts += part.timeouts;
    total.body_bytes += part.body_bytes;
    total.total_bytes += part.total_bytes;
    total.latencies_ms.insert(total.latencies_ms.end(), part.latencies_ms.begin(),
                              part.latencies_ms.end());
  }
  std::sort(total.latencies_ms.begin(), total.latencies_ms.end());
  return total;
}

double IdleResult::BytesPerConnection() const {
  if (rss_before_kib < 0 || rss_after_kib < 0 || held == 0) return -1;
  return static_cast<double>(rss_after_kib - rss_before_kib) * 1024.0 / held;
}

std::string IdleResult::Summary() const {
  return "opened=" + std::to_string(opened) + " held=" + std::to_string(held) +
         " errors=" + std::to_string(Errors()) +
         " connect_errors=" + std::to_string(connect_errors) +
         " dropped=" + std::to_string(dropped) + " reopened=" + std::to_string(reopened) +
         " rss_before_kib=" + std::to_string(rss_before_kib) +
         " rss_after_kib=" + std::to_string(rss_after_kib) +
         " bytes_per_conn=" + Fixed(BytesPerConnection(), 0) + " seconds=" + Fixed(seconds, 3);
}

IdleResult RunIdle(const IdleOptions& options) {
  IdleResult result;
  const sockaddr_in target = ResolveIPv4(options.host, options.port);
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) throw std::runtime_error("epoll_create1 failed");
  const size_t count = static_cast<size_t>(std::max(0, options.connections));
  std::vector<int> fds(count, -1);
  std::vector<bool> established(count, false);
  std::vector<Clock::time_point> opened_at(count);
  std::deque<size_t> pending;  // connections to open: all at first, then reopens
  for (size_t i = 0; i < count; ++i) pending.push_back(i);
  if (options.server_pid > 0) result.rss_before_kib = ReadRssKib(options.server_pid);
  const Clock::time_point start = Clock::now();

  // Connects are paced: a server with a short listen queue drops SYNs that
  // arrive while the queue is full (its accept thread may not have run yet),
  // each dropped SYN costs a retry one, three, seven seconds later, and the
  // figure wanted here is memory, not how the server copes with a burst.
  const int in_flight_limit = std::max(1, options.in_flight);
  const double per_ms = std::max(1, options.connect_rate) / 1000.0;
  int64_t started = 0;
  int in_flight = 0;
  const auto close_slot = [&](size_t index) {
    ::close(fds[index]);
    fds[index] = -1;
    if (!established[index]) --in_flight;
    established[index] = false;
  };
  const auto open_next = [&] {
    const double allowed = 1 + MsBetween(start, Clock::now()) * per_ms;
    while (in_flight < in_flight_limit && !pending.empty() && started < allowed) {
      const size_t index = pending.front();
      pending.pop_front();
      ++started;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ++result.connect_errors;
        continue;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
          errno != EINPROGRESS) {
        ::close(fd);
        ++result.connect_errors;
        continue;
      }
      fds[index] = fd;
      opened_at[index] = Clock::now();
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
      event.data.u64 = index;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
      ++in_flight;
    }
  };
  // A connection that turns readable after its connect has been closed (or
  // answered) by the server. Closed after reopen_after_ms of silence, that
  // is the server's idle rule, not a failure to hold it: it is opened again.
  epoll_event events[256];
  const auto take_events = [&](int wait_ms) {
    const int ready = ::epoll_wait(epoll_fd, events, 256, wait_ms);
    for (int i = 0; i < ready; ++i) {
      const size_t index = events[i].data.u64;
      const int fd = fds[index];
      if (fd < 0) continue;
      if (!established[index]) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || !(events[i].events & EPOLLOUT)) {
          ++result.connect_errors;
          close_slot(index);
          continue;
        }
        established[index] = true;
        --in_flight;
        ++result.opened;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = index;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
        if (!(events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      }
      const bool idle_rule = MsBetween(opened_at[index], Clock::now()) >= options.reopen_after_ms;
      close_slot(index);
      if (idle_rule) {
        ++result.reopened;
        pending.push_back(index);
      } else {
        ++result.dropped;
      }
    }
  };

  while ((in_flight > 0 || !pending.empty()) &&
         MsBetween(start, Clock::now()) < options.connect_timeout_ms) {
    take_events(1);
    open_next();
  }
  result.connect_errors += static_cast<int>(pending.size());  // never tried: out of time
  pending.clear();
  for (size_t i = 0; i < count; ++i) {
    if (fds[i] >= 0 && !established[i]) {
      ++result.connect_errors;
      close_slot(i);
    }
  }

  // The server may still be starting threads or allocating buffers for the
  // last connections: wait until its RSS has held still for a second.
  const Clock::time_point settle_start = Clock::now();
  if (options.server_pid > 0) {
    int64_t last = ReadRssKib(options.server_pid);
    Clock::time_point still_since = Clock::now();
    while (MsBetween(settle_start, Clock::now()) < options.settle_ms) {
      take_events(100);
      const int64_t now_rss = ReadRssKib(options.server_pid);
      if (now_rss != last) {
        last = now_rss;
        still_since = Clock::now();
      } else if (MsBetween(still_since, Clock::now()) >= 1000) {
        break;
      }
    }
    result.rss_after_kib = ReadRssKib(options.server_pid);
  } else {
    // No memory to watch: a short pause shows connections the server
    // refuses to keep.
    while (MsBetween(settle_start, Clock::now()) < 300) take_events(20);
  }
  take_events(0);
  // Anything closed since is counted as dropped, whatever the reason: the
  // figure was taken with it counted as held.
  for (size_t i = 0; i < count; ++i) {
    if (fds[i] < 0) continue;
    char byte;
    const ssize_t n = ::recv(fds[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++result.held;
    } else {
      ++result.dropped;
    }
    ::close(fds[i]);
  }
  ::close(epoll_fd);
  result.seconds = MsBetween(start, Clock::now()) / 1000.0;
  return result;
}

int64_t ReadRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      try {
        return std::stoll(line.substr(6));
      } catch (const std::exception&) {
        return -1;
      }
    }
  }
  return -1;
}

int64_t RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace zelt::bench
