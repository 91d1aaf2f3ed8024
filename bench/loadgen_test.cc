#include "loadgen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace zelt::bench {
namespace {

const std::string kBody10k(10240, 'x');
const std::string kGood10k = "HTTP/1.0 200 OK\r\nContent-Length: 10240\r\n\r\n" + kBody10k;

// How TinyServer sends an answer once it has one.
struct Sending {
  // Keeps the connection open after the answer until the server ends, as a
  // keep-alive origin does: the client must see the end by the framing.
  bool hold_after_answer = false;
  // Sends the answer in pieces this large, a millisecond apart (0: at once),
  // so that the client's reads end in the middle of its parts.
  size_t piece_bytes = 0;
};

// A one-thread server on 127.0.0.1 that answers connections in the order it
// accepts them. The answer for the n-th connection (from 0) comes from
// `answer(n, request)`: the bytes to send before closing (empty: close at
// once), or nullopt to keep the connection open unanswered until the server
// ends. With read_request false it answers without reading anything. With
// close_held_after_ms, the first `close_held_count` connections it keeps are
// closed that long after they were accepted, the way a proxy drops a client
// that stays silent.
class TinyServer {
 public:
  using Answer = std::function<std::optional<std::string>(int n, const std::string& request)>;

  explicit TinyServer(Answer answer, bool read_request = true, int close_held_after_ms = 0,
                      int close_held_count = 0)
      : TinyServer(std::move(answer), Sending{}, read_request, close_held_after_ms,
                   close_held_count) {}

  TinyServer(Answer answer, Sending sending, bool read_request = true, int close_held_after_ms = 0,
             int close_held_count = 0)
      : answer_(std::move(answer)),
        sending_(sending),
        read_request_(read_request),
        close_after_ms_(close_held_after_ms),
        close_count_(close_held_count) {
    listen_fd_ = test::ListenOnLoopback(&port_, 1024);
    thread_ = std::thread([this] { Serve(); });
  }

  ~TinyServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    for (const Held& held : held_) {
      if (held.fd >= 0) ::close(held.fd);
    }
  }

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> request_lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> lines;
    for (const std::string& request : requests_) {
      lines.push_back(request.substr(0, request.find("\r\n")));
    }
    return lines;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      CloseExpired();
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 10) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int n = connections_++;
      std::string request;
      if (read_request_) request = ReadRequest(fd);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      const std::optional<std::string> reply = answer_(n, request);
      if (!reply) {
        const bool closes = close_after_ms_ > 0 && n < close_count_;
        held_.push_back({fd,
                         std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(closes ? close_after_ms_ : 0),
                         closes});
        continue;
      }
      size_t sent = 0;
      while (sent < reply->size()) {
        size_t piece = reply->size() - sent;
        if (sending_.piece_bytes > 0) {
          if (sent > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          piece = std::min(piece, sending_.piece_bytes);
        }
        const ssize_t k = ::send(fd, reply->data() + sent, piece, MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += static_cast<size_t>(k);
      }
      if (sending_.hold_after_answer) {
        held_.push_back({fd, std::chrono::steady_clock::now(), false});
      } else {
        ::close(fd);
      }
    }
  }

  void CloseExpired() {
    const auto now = std::chrono::steady_clock::now();
    for (Held& held : held_) {
      if (held.closes && held.fd >= 0 && held.close_at <= now) {
        ::close(held.fd);
        held.fd = -1;
      }
    }
  }

  static std::string ReadRequest(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    return request;
  }

  struct Held {
    int fd;
    std::chrono::steady_clock::time_point close_at;
    bool closes;
  };

  Answer answer_;
  Sending sending_;
  bool read_request_;
  int close_after_ms_;
  int close_count_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<Held> held_;  // only the serving thread, then the destructor after join
  mutable std::mutex mu_;   // guards requests_
  std::vector<std::string> requests_;
};

// A CONNECT-speaking proxy on 127.0.0.1, a thread per connection: it reads
// the request's header block, sends the answer that `plan(n)` gives for the
// n-th connection (from 0), in pieces of `piece_bytes` a millisecond apart
// when not 0, then does what the plan says. kRelay connects to the
// host:port on the CONNECT line and moves bytes both ways, passing each
// side's close on to the other as a half-close, until both have closed;
// kClose closes; kHold keeps the connection until the proxy ends, unread.
class TunnelProxy {
 public:
  enum class After { kRelay, kClose, kHold };
  struct Plan {
    std::string answer;
    After after;
  };

  TunnelProxy(std::string answer, After after, size_t piece_bytes = 0)
      : TunnelProxy([plan = Plan{std::move(answer), after}](int) { return plan; }, piece_bytes) {}

  explicit TunnelProxy(std::function<Plan(int n)> plan, size_t piece_bytes = 0)
      : plan_(std::move(plan)), piece_bytes_(piece_bytes) {
    listen_fd_ = test::ListenOnLoopback(&port_, 1024);
    accept_thread_ = std::thread([this] { Accept(); });
  }

  ~TunnelProxy() {
    stopping_ = true;
    accept_thread_.join();
    for (std::thread& thread : connection_threads_) thread.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 10) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const Plan plan = plan_(accepted_++);
      connection_threads_.emplace_back([this, fd, plan] { Serve(fd, plan); });
    }
  }

  void Serve(int client, const Plan& plan) {
    std::string request;
    char buffer[16384];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd entry{client, POLLIN, 0};
      if (::poll(&entry, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    const std::string& answer = plan.answer;
    for (size_t sent = 0; sent < answer.size();) {
      const size_t piece =
          piece_bytes_ > 0 ? std::min(piece_bytes_, answer.size() - sent) : answer.size() - sent;
      if (sent > 0 && piece_bytes_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const ssize_t k = ::send(client, answer.data() + sent, piece, MSG_NOSIGNAL);
      if (k <= 0) break;
      sent += static_cast<size_t>(k);
    }
    if (plan.after == After::kHold) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (plan.after == After::kRelay) {
      Relay(client, request);
    }
    ::close(client);
  }

  // "CONNECT 127.0.0.1:<port> ..." to the origin, then bytes both ways.
  void Relay(int client, const std::string& request) {
    const size_t colon = request.find(':');
    if (request.rfind("CONNECT 127.0.0.1:", 0) != 0 || colon == std::string::npos) return;
    sockaddr_in origin_address{};
    origin_address.sin_family = AF_INET;
    origin_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    origin_address.sin_port = htons(static_cast<uint16_t>(std::atoi(request.c_str() + colon + 1)));
    const int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(origin, reinterpret_cast<sockaddr*>(&origin_address), sizeof origin_address) !=
        0) {
      ::close(origin);
      return;
    }
    pollfd ends[2] = {{client, POLLIN, 0}, {origin, POLLIN, 0}};
    bool open[2] = {true, true};  // still sending to us
    char buffer[16384];
    while (!stopping_ && (open[0] || open[1])) {
      for (pollfd& end : ends) end.revents = 0;
      if (::poll(ends, 2, 10) <= 0) continue;
      for (int from = 0; from < 2; ++from) {
        if (!open[from] || !(ends[from].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int to = ends[1 - from].fd;
        const ssize_t n = ::recv(ends[from].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          open[from] = false;
          ends[from].events = 0;
          ::shutdown(to, SHUT_WR);
          continue;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t k = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (k <= 0) break;
          sent += k;
        }
      }
    }
    ::close(origin);
  }

  const std::function<Plan(int n)> plan_;
  const size_t piece_bytes_;
  int accepted_ = 0;  // only the accept thread
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  // Touched by the accept thread only, then by the destructor after its join.
  std::vector<std::thread> connection_threads_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
};

LoadOptions Direct(int port, int64_t requests, int clients = 1) {
  LoadOptions options;
  options.url = ParseUrl("http://127.0.0.1:" + std::to_string(port) + "/file10k");
  options.requests = requests;
  options.clients = clients;
  options.threads = 2;
  options.timeout_ms = 10000;
  return options;
}

TEST(LoadgenTest, CountsEveryGoodAnswerOnce) {
  TinyServer server([](int, const std::string&) { return kGood10k; });
  const LoadResult result = RunLoad(Direct(server.port(), 300, 8));
  EXPECT_EQ(result.ok, 300);
  EXPECT_EQ(result.Errors(), 0) << result.Summary();
  EXPECT_EQ(result.body_bytes, 300 * 10240);
  EXPECT_EQ(result.total_bytes, 300 * static_cast<int64_t>(kGood10k.size()));
  EXPECT_EQ(result.latencies_ms.size(), 300u);
  EXPECT_EQ(server.connections(), 300);  // a new connection for every request
  EXPECT_LE(result.PercentileMs(0.5), result.PercentileMs(0.99));
  EXPECT_GT(result.RequestsPerSecond(), 0);
}

// One request per case: what the answer is and how the run must count it.
TEST(LoadgenTest, JudgesStatusAndBodyLength) {
  enum Expect { kOk, kStatus, kLength };
  const struct {
    const char* name;
    std::string answer;
    int64_t expect_body;
    Expect expect;
  } kCases[] = {
      {"good, length from header", kGood10k, -1, kOk},
      {"good, length from command line", kGood10k, 10240, kOk},
      {"HTTP/1.1 is fine", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", -1, kOk},
      {"bare LF header block", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", -1, kOk},
      {"no length known: any body", "HTTP/1.0 200 OK\r\n\r\nwhatever", -1, kOk},
      {"lower-case header name", "HTTP/1.0 200 OK\r\ncontent-length: 3\r\n\r\nabc", -1, kOk},
      {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno", -1, kStatus},
      {"2000 is not 200", "HTTP/1.0 2000 OK\r\nContent-Length: 2\r\n\r\nhi", -1, kStatus},
      {"HTTP/2.0 is not HTTP/1.x", "HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", -1, kStatus},
      {"closed without a word", "", -1, kStatus},
      {"header block never ends", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n", -1, kStatus},
      {"short body", "HTTP/1.0 200 OK\r\nContent-Length: 10240\r\n\r\n" + std::string(5000, 'x'),
       -1, kLength},
      {"long body", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi!", -1, kLength},
      {"command line wins over header", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", 3,
       kLength},
      {"command line length, none sent", "HTTP/1.0 200 OK\r\n\r\nhi", 3, kLength},
  };
  for (const auto& c : kCases) {
    TinyServer server([&](int, const std::string&) { return c.answer; });
    LoadOptions options = Direct(server.port(), 1);
    options.expect_body = c.expect_body;
    const LoadResult result = RunLoad(options);
    EXPECT_EQ(result.ok, c.expect == kOk ? 1 : 0) << c.name << ": " << result.Summary();
    EXPECT_EQ(result.status_errors, c.expect == kStatus ? 1 : 0) << c.name;
    EXPECT_EQ(result.length_errors, c.expect == kLength ? 1 : 0) << c.name;
    EXPECT_EQ(result.Errors(), c.expect == kOk ? 0 : 1) << c.name;
  }
}

// Under concurrency each bad answer is counted exactly once, the good ones
// alongside, and only good answers add body bytes and latencies.
TEST(LoadgenTest, MixedAnswersUnderLoadAddUp) {
  TinyServer server([](int n, const std::string&) -> std::optional<std::string> {
    switch (n % 4) {
      case 0:
        return kGood10k;
      case 1:
        return "HTTP/1.0 503 Busy\r\nContent-Length: 10240\r\n\r\n" + kBody10k;
      case 2:
        return kGood10k.substr(0, kGood10k.size() - 1);  // one byte short
      default:
        return std::string();
    }
  });
  const LoadResult result = RunLoad(Direct(server.port(), 200, 16));
  EXPECT_EQ(result.ok, 50) << result.Summary();
  EXPECT_EQ(result.status_errors, 100);
  EXPECT_EQ(result.length_errors, 50);
  EXPECT_EQ(result.io_errors + result.connect_errors + result.timeouts, 0);
  EXPECT_EQ(result.body_bytes, 50 * 10240);
  EXPECT_EQ(result.latencies_ms.size(), 50u);
}

TEST(LoadgenTest, SilentServerAndRefusedConnectsAreErrors) {
  {
    TinyServer silent([](int, const std::string&) { return std::nullopt; });
    LoadOptions options = Direct(silent.port(), 3, 3);
    options.timeout_ms = 300;
    const LoadResult result = RunLoad(options);
    EXPECT_EQ(result.timeouts, 3) << result.Summary();
    EXPECT_EQ(result.ok, 0);
  }
  {
    // A listen queue of one that nobody accepts from: the first connect
    // lands in the queue and waits for an answer, the later SYNs are
    // dropped and never connect.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    LoadOptions options = Direct(ntohs(address.sin_port), 6, 6);
    options.timeout_ms = 400;
    const LoadResult result = RunLoad(options);
    ::close(fd);
    EXPECT_EQ(result.connect_errors + result.timeouts, 6) << result.Summary();
    EXPECT_GE(result.connect_errors, 1);
    EXPECT_GE(result.timeouts, 1);
  }
  int closed_port = 0;
  {
    TinyServer gone([](int, const std::string&) { return kGood10k; });
    closed_port = gone.port();
  }
  const LoadResult result = RunLoad(Direct(closed_port, 5, 2));
  EXPECT_EQ(result.connect_errors, 5) << result.Summary();
  EXPECT_EQ(result.ok, 0);
}

TEST(LoadgenTest, RequestFormsAndUniqueUrls) {
  TinyServer server([](int, const std::string&) { return kGood10k; });
  {
    // Direct: origin-form, one distinct query per request.
    LoadOptions options = Direct(server.port(), 40, 4);
    options.unique_urls = true;
    options.unique_tag = "r1-";
    EXPECT_EQ(RunLoad(options).ok, 40);
  }
  {
    // Through a proxy: the absolute URL of the origin, same page every time.
    LoadOptions options = Direct(9, 10, 2);
    options.proxy_host = "127.0.0.1";
    options.proxy_port = server.port();
    EXPECT_EQ(RunLoad(options).ok, 10);
  }
  const std::vector<std::string> lines = server.request_lines();
  ASSERT_EQ(lines.size(), 50u);
  std::set<std::string> direct;
  for (size_t i = 0; i < 40; ++i) direct.insert(lines[i]);
  std::set<std::string> expected;
  for (int n = 0; n < 40; ++n)
    expected.insert("GET /file10k?n=r1-" + std::to_string(n) + " HTTP/1.0");
  EXPECT_EQ(direct, expected);
  for (size_t i = 40; i < 50; ++i) {
    EXPECT_EQ(lines[i], "GET http://127.0.0.1:9/file10k HTTP/1.0");
  }
}

TEST(LoadgenTest, DurationRunStopsIssuingAtItsEnd) {
  TinyServer server([](int, const std::string&) { return kGood10k; });
  LoadOptions options = Direct(server.port(), 0, 4);
  options.duration_ms = 300;
  const LoadResult result = RunLoad(options);
  EXPECT_GT(result.ok, 0);
  EXPECT_EQ(result.Errors(), 0) << result.Summary();
  EXPECT_GE(result.seconds, 0.3);
  EXPECT_EQ(server.connections(), result.ok);
  // The rate counts what finished within the 300 ms.
  EXPECT_GT(result.ok_in_window, 0);
  EXPECT_LE(result.ok_in_window, result.ok);
  EXPECT_DOUBLE_EQ(result.RequestsPerSecond(), static_cast<double>(result.ok_in_window) / 0.3);
}

TEST(LoadgenTest, IdleConnectionsHeldAndDropped) {
  {
    TinyServer keeper([](int, const std::string&) { return std::nullopt; }, false);
    IdleOptions options;
    options.port = keeper.port();
    options.connections = 200;
    options.server_pid = ::getpid();
    options.settle_ms = 1500;
    const IdleResult result = RunIdle(options);
    EXPECT_EQ(result.opened, 200) << result.Summary();
    EXPECT_EQ(result.held, 200);
    EXPECT_EQ(result.Errors(), 0);
    EXPECT_GT(result.rss_before_kib, 0);
    EXPECT_GT(result.rss_after_kib, 0);
  }
  {
    // Every other connection is closed by the server straight away.
    TinyServer picky(
        [](int n, const std::string&) -> std::optional<std::string> {
          if (n % 2 == 0) return std::nullopt;
          return std::string();
        },
        false);
    IdleOptions options;
    options.port = picky.port();
    options.connections = 100;
    const IdleResult result = RunIdle(options);
    EXPECT_EQ(result.held, 50) << result.Summary();
    EXPECT_EQ(result.dropped, 50);
    EXPECT_EQ(result.connect_errors, 0);
  }
}

// A connection the server drops for being silent too long is opened again,
// so that all are open together when the figure is taken; one dropped
// sooner is a failure to hold it.
TEST(LoadgenTest, IdleConnectionsDroppedByTheIdleRuleAreReopened) {
  TinyServer dropper([](int, const std::string&) { return std::nullopt; }, false,
                     /*close_held_after_ms=*/400, /*close_held_count=*/30);
  IdleOptions options;
  options.port = dropper.port();
  options.connections = 30;
  options.reopen_after_ms = 300;
  options.connect_rate = 50;  // the first ones are dropped while the last are still opening
  const IdleResult result = RunIdle(options);
  EXPECT_EQ(result.held, 30) << result.Summary();
  EXPECT_GT(result.reopened, 0);
  EXPECT_EQ(result.opened, 30 + result.reopened);
  EXPECT_EQ(result.Errors(), 0);

  TinyServer hasty([](int, const std::string&) { return std::nullopt; }, false,
                   /*close_held_after_ms=*/50, /*close_held_count=*/10);
  options.port = hasty.port();
  options.connections = 20;
  options.connect_rate = 2000;
  const IdleResult early = RunIdle(options);
  EXPECT_EQ(early.dropped, 10) << early.Summary();
  EXPECT_EQ(early.held, 10);
  EXPECT_EQ(early.reopened, 0);
}

// HTTP/1.1 answers from a server that keeps every connection open after its
// answer, as a keep-alive origin does: the request must end by the answer's
// framing (a timeout here means it waited for a close), and a body that does
// not match its framing must count as an error. Answers are sent in small
// pieces in the cases marked so, to end reads inside the chunked framing.
TEST(LoadgenTest, Http11AnswerEndsByItsFramingWithoutTheServersClose) {
  enum Expect { kOk, kStatus, kLength, kTimeout };
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunked_10k =
      chunked_head + "2800\r\n" + std::string(5120, 'a') + std::string(5120, 'b') + "\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string answer;
    bool hold;  // false: the server closes after the answer
    size_t piece_bytes;
    int64_t expect_body;
    Expect expect;
  } kCases[] = {
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n" + kBody10k, true, 0,
       10240, kOk},
      {"Content-Length in pieces", "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n" + kBody10k,
       true, 1000, -1, kOk},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 0, 0, kOk},
      {"chunked, one chunk", chunked_10k, true, 0, 10240, kOk},
      {"chunked, pieces of 3 bytes",
       chunked_head + "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n", true, 3, 12,
       kOk},
      {"chunked, upper-case hex, transfer coding list",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       true, 0, 10, kOk},
      {"no framing, ends with the close", "HTTP/1.0 200 OK\r\n\r\n" + kBody10k, false, 0, 10240,
       kOk},
      {"long body", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + kBody10k, true, 0, -1,
       kLength},
      {"short body, then the close",
       "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n" + kBody10k.substr(0, 9000), false, 0, -1,
       kLength},
      {"short body, connection held",
       "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n" + kBody10k.substr(0, 9000), true, 0, -1,
       kTimeout},
      {"chunked, bytes after the last chunk", chunked_10k + "junk", true, 0, -1, kLength},
      {"chunked, closed inside a chunk", chunked_head + "400\r\n" + std::string(100, 'x'), false, 0,
       -1, kLength},
      {"chunked, no line end after the data", chunked_head + "2\r\nhiX\r\n0\r\n\r\n", true, 0, -1,
       kLength},
      {"chunked, size is not hex", chunked_head + "zz\r\nhi\r\n0\r\n\r\n", true, 0, -1, kLength},
      {"chunked, right framing, wrong length", chunked_10k, true, 0, 10000, kLength},
      {"refused, connection held", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100000\r\n\r\n", true,
       0, -1, kStatus},
  };
  for (const auto& c : kCases) {
    TinyServer server([&](int, const std::string&) { return c.answer; },
                      Sending{.hold_after_answer = c.hold, .piece_bytes = c.piece_bytes});
    LoadOptions options = Direct(server.port(), 1);
    options.http11 = true;
    options.expect_body = c.expect_body;
    options.timeout_ms = 2000;
    const LoadResult result = RunLoad(options);
    EXPECT_EQ(result.ok, c.expect == kOk ? 1 : 0) << c.name << ": " << result.Summary();
    EXPECT_EQ(result.status_errors, c.expect == kStatus ? 1 : 0) << c.name;
    EXPECT_EQ(result.length_errors, c.expect == kLength ? 1 : 0) << c.name;
    EXPECT_EQ(result.timeouts, c.expect == kTimeout ? 1 : 0) << c.name;
    EXPECT_EQ(result.Errors(), c.expect == kOk ? 0 : 1) << c.name;
    if (c.expect == kOk) {
      EXPECT_EQ(result.body_bytes, c.expect_body >= 0 ? c.expect_body : 10240) << c.name;
    }
  }
}

// Many clients against a server that holds every connection: each answer is
// counted once, by its kind, and every request still has its own connection.
TEST(LoadgenTest, Http11MixedAnswersUnderLoadAddUp) {
  const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n" + kBody10k;
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2800\r\n" + kBody10k + "\r\n0\r\n\r\n";
  TinyServer server(
      [&](int n, const std::string&) -> std::optional<std::string> {
        switch (n % 4) {
          case 0:
            return good;
          case 1:
            return chunked;
          case 2:
            return good + "extra";
          default:
            return "HTTP/1.1 503 Busy\r\nContent-Length: 10240\r\n\r\n" + kBody10k;
        }
      },
      Sending{.hold_after_answer = true});
  LoadOptions options = Direct(server.port(), 200, 16);
  options.http11 = true;
  options.expect_body = 10240;
  const LoadResult result = RunLoad(options);
  EXPECT_EQ(result.ok, 100) << result.Summary();
  EXPECT_EQ(result.length_errors, 50);
  EXPECT_EQ(result.status_errors, 50);
  EXPECT_EQ(result.io_errors + result.connect_errors + result.timeouts, 0);
  EXPECT_EQ(result.body_bytes, 100 * 10240);
  EXPECT_EQ(server.connections(), 200);
}

// What a browser sends: HTTP/1.1, the Host, and the keep-alive request in
// the header that the next hop reads (Proxy-Connection for a proxy).
TEST(LoadgenTest, Http11RequestForms) {
  TinyServer server([](int, const std::string&) { return kGood10k; });
  {
    LoadOptions options = Direct(server.port(), 3, 1);
    options.http11 = true;
    options.unique_urls = true;
    options.unique_tag = "k-";
    EXPECT_EQ(RunLoad(options).ok, 3);
  }
  {
    LoadOptions options = Direct(9, 2, 1);
    options.http11 = true;
    options.proxy_host = "127.0.0.1";
    options.proxy_port = server.port();
    EXPECT_EQ(RunLoad(options).ok, 2);
  }
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::string direct_host = "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  for (size_t i = 0; i < 3; ++i) {
    const std::string& r = requests[i];
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "GET /file10k?n=k-" + std::to_string(i) + " HTTP/1.1");
    EXPECT_NE(r.find(direct_host), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Proxy-Connection"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
  }
  for (size_t i = 3; i < 5; ++i) {
    const std::string& r = requests[i];
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "GET http://127.0.0.1:9/file10k HTTP/1.1");
    EXPECT_NE(r.find("\r\nHost: 127.0.0.1:9\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nProxy-Connection: keep-alive\r\n"), std::string::npos) << r;
  }
}

LoadOptions Tunneled(int origin_port, int proxy_port, int64_t requests, int clients = 1) {
  LoadOptions options = Direct(origin_port, requests, clients);
  options.proxy_host = "127.0.0.1";
  options.proxy_port = proxy_port;
  options.tunnel = true;
  return options;
}

// One tunnel per case: how the proxy answers the CONNECT and what it does
// next, what the origin answers inside, and how the run must count it.
// kBroken: a tunnel that ends before the inner answer, which may show as a
// close (status) or a reset (io) depending on when the proxy's close meets
// the GET.
TEST(LoadgenTest, TunnelNeeds2xxThenJudgesTheAnswerInside) {
  enum Expect { kOk, kStatus, kLength, kTimeout, kBroken };
  using After = TunnelProxy::After;
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string refused_page =
      "Content-Type: text/html\r\nContent-Length: 36\r\n\r\n<html><body>No tunnel</body></html>\n";
  const struct {
    const char* name;
    std::string proxy_answer;
    After after;
    size_t piece_bytes;
    std::string origin_answer;
    bool origin_holds;  // the origin keeps the connection after its answer
    bool http11;
    Expect expect;
  } kCases[] = {
      {"established, relayed", established, After::kRelay, 0, kGood10k, false, false, kOk},
      {"HTTP/1.0 with a header, in 3-byte pieces",
       "HTTP/1.0 200 Connection established\r\nProxy-agent: tiny/1.0\r\n\r\n", After::kRelay, 3,
       kGood10k, false, false, kOk},
      {"a Content-Length on a 2xx frames nothing", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       After::kRelay, 0, kGood10k, false, false, kOk},
      {"bare LF header block", "HTTP/1.1 200 Connection established\n\n", After::kRelay, 0,
       kGood10k, false, false, kOk},
      // Bytes after the 200's blank line belong to the tunnel, even when
      // they come with it (a server that speaks first).
      {"tunnel bytes in the 200's burst",
       established + "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n" + kBody10k, After::kHold, 0,
       kGood10k, false, true, kOk},
      {"keep-alive origin inside, read by its framing", established, After::kRelay, 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n" + kBody10k, true, true, kOk},
      {"short answer through the tunnel", established, After::kRelay, 0,
       kGood10k.substr(0, kGood10k.size() - 100), false, false, kLength},
      {"the origin's 404 through the tunnel", established, After::kRelay, 0,
       "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno", false, false, kStatus},
      {"403 with a page, then the close", "HTTP/1.1 403 Forbidden\r\n" + refused_page,
       After::kClose, 0, kGood10k, false, false, kStatus},
      {"403 with a page, connection held", "HTTP/1.1 403 Forbidden\r\n" + refused_page,
       After::kHold, 0, kGood10k, false, false, kStatus},
      {"502, in pieces", "HTTP/1.0 502 Bad Gateway\r\n" + refused_page, After::kClose, 7, kGood10k,
       false, false, kStatus},
      {"2000 is not 2xx", "HTTP/1.1 2000 OK\r\n\r\n", After::kClose, 0, kGood10k, false, false,
       kStatus},
      {"closed without a word", "", After::kClose, 0, kGood10k, false, false, kStatus},
      {"header block never ends", "HTTP/1.1 200 Connection established\r\n", After::kClose, 0,
       kGood10k, false, false, kStatus},
      {"closed after its 200", established, After::kClose, 0, kGood10k, false, false, kBroken},
      {"a 200 with an error page, then the close",
       "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>Bad request</body></html>\n",
       After::kClose, 0, kGood10k, false, false, kBroken},
      {"a 200, then silence", established, After::kHold, 0, kGood10k, false, false, kTimeout},
  };
  for (const auto& c : kCases) {
    TinyServer origin([&](int, const std::string&) { return c.origin_answer; },
                      Sending{.hold_after_answer = c.origin_holds});
    TunnelProxy proxy(c.proxy_answer, c.after, c.piece_bytes);
    LoadOptions options = Tunneled(origin.port(), proxy.port(), 1);
    options.http11 = c.http11;
    options.expect_body = 10240;
    options.timeout_ms = 2000;
    const LoadResult result = RunLoad(options);
    EXPECT_EQ(result.ok, c.expect == kOk ? 1 : 0) << c.name << ": " << result.Summary();
    EXPECT_EQ(result.Errors(), c.expect == kOk ? 0 : 1) << c.name;
    switch (c.expect) {
      case kOk:
        EXPECT_EQ(result.body_bytes, 10240) << c.name;
        break;
      case kStatus:
        EXPECT_EQ(result.status_errors, 1) << c.name;
        break;
      case kLength:
        EXPECT_EQ(result.length_errors, 1) << c.name;
        break;
      case kTimeout:
        EXPECT_EQ(result.timeouts, 1) << c.name;
        break;
      case kBroken:
        EXPECT_EQ(result.status_errors + result.io_errors, 1) << c.name;
        break;
    }
    // The proxy was asked for a tunnel to the origin, and nothing else.
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const std::vector<std::string> asked = proxy.requests();
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")
        << c.name;
    if (c.after == After::kRelay) {
      // Through the tunnel the GET is the one the origin would get directly.
      const std::vector<std::string> requests = origin.requests();
      ASSERT_EQ(requests.size(), 1u) << c.name;
      const std::string& r = requests[0];
      EXPECT_EQ(r.substr(0, r.find("\r\n")),
                std::string("GET /file10k HTTP/1.") + (c.http11 ? "1" : "0"))
          << c.name;
      EXPECT_NE(r.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << c.name << r;
      EXPECT_EQ(r.find("Proxy-Connection"), std::string::npos) << c.name << r;
    }
  }
}

// Many tunnels at once, some refused: each counted once by its kind, every
// tunnel a new connection to the proxy and, when opened, to the origin,
// each with its own URL.
TEST(LoadgenTest, TunnelsUnderLoadAddUp) {
  TinyServer origin([](int, const std::string&) { return kGood10k; });
  TunnelProxy proxy([](int n) -> TunnelProxy::Plan {
    if (n % 4 == 3) {
      return {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", TunnelProxy::After::kClose};
    }
    return {"HTTP/1.1 200 Connection established\r\n\r\n", TunnelProxy::After::kRelay};
  });
  LoadOptions options = Tunneled(origin.port(), proxy.port(), 200, 16);
  options.unique_urls = true;
  options.unique_tag = "t-";
  options.expect_body = 10240;
  const LoadResult result = RunLoad(options);
  EXPECT_EQ(result.ok, 150) << result.Summary();
  EXPECT_EQ(result.status_errors, 50);
  EXPECT_EQ(result.Errors(), 50);
  EXPECT_EQ(result.body_bytes, 150 * 10240);
  EXPECT_EQ(proxy.requests().size(), 200u);
  const std::vector<std::string> lines = origin.request_lines();
  ASSERT_EQ(lines.size(), 150u);
  const std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(distinct.size(), 150u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("GET /file10k?n=t-", 0), 0u) << line;
  }

  LoadOptions no_proxy = Direct(origin.port(), 1);
  no_proxy.tunnel = true;
  EXPECT_THROW(RunLoad(no_proxy), std::invalid_argument);
}

TEST(LoadgenTest, ParsesUrls) {
  const Url url = ParseUrl("http://127.0.0.1:8080/a/b?c=d");
  EXPECT_EQ(url.host, "127.0.0.1");
  EXPECT_EQ(url.port, 8080);
  EXPECT_EQ(url.path, "/a/b?c=d");
  EXPECT_EQ(ParseUrl("http://localhost").path, "/");
  EXPECT_EQ(ParseUrl("http://localhost").port, 80);
  EXPECT_THROW(ParseUrl("https://x/"), std::invalid_argument);
  EXPECT_THROW(ParseUrl("http://x:0/"), std::invalid_argument);
  EXPECT_THROW(ParseUrl("http://:80/"), std::invalid_argument);
}

}  // namespace
}  // namespace zelt::bench
