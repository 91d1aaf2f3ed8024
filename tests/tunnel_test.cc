// HTTPS through the real binary: CONNECT tunnels to a TLS origin that curl
// verifies against the test's own certificate, every refusal with its
// status and page, the counters and the client record while a tunnel is
// open, its silence, the stop with many open, its access-log line, and the
// CONNECT passed on to a master proxy. Everything stays on 127.0.0.0/8.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/tls_origin.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

std::string ConnectRequest(int port, const std::string& host = "127.0.0.1") {
  const std::string target = host + ":" + std::to_string(port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// Reads up to the end of a header block (or a close, or 20 s of silence);
// what came after the block stays in `*rest`.
std::string ReadHead(int fd, std::string* rest) {
  std::string data;
  char buffer[4096];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20000) <= 0) return data;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
  if (rest != nullptr) *rest = data.substr(end + 4);
  return data.substr(0, end + 4);
}

// Reads exactly `n` bytes (those in `*pending` first), or what came before
// a close or 20 s of silence.
std::string ReadBytes(int fd, size_t n, std::string* pending) {
  std::string data = std::move(*pending);
  pending->clear();
  char buffer[16384];
  while (data.size() < n) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

// Whether the peer closes (end of stream or reset) within `timeout_ms`;
// bytes that come first are dropped.
bool ClosedWithin(int fd, int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  char buffer[4096];
  for (;;) {
    const long long left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

// An open tunnel seen from its client: the socket and what followed the
// proxy's answer in the same read. Closes the socket at its end.
struct Tunnel {
  int fd = -1;
  std::string answer;   // the proxy's header block
  std::string pending;  // bytes after it
  Tunnel() = default;
  Tunnel(Tunnel&& other) noexcept
      : fd(std::exchange(other.fd, -1)),
        answer(std::move(other.answer)),
        pending(std::move(other.pending)) {}
  ~Tunnel() {
    if (fd >= 0) ::close(fd);
  }
  bool open() const { return answer.rfind("HTTP/1.1 200 ", 0) == 0; }
  // Sends `data` and reads as many bytes back: an echo's round trip.
  std::string RoundTrip(const std::string& data) {
    if (!SendAll(fd, data)) return "<send failed>";
    return ReadBytes(fd, data.size(), &pending);
  }
};

// Sends `request` (a CONNECT, perhaps with bytes behind it) from `source`
// and reads the proxy's answer.
Tunnel OpenTunnel(int proxy_port, const std::string& request,
                  const std::string& source = "127.0.0.1") {
  Tunnel t;
  t.fd = ConnectFrom(proxy_port, source);
  if (t.fd < 0 || !SendAll(t.fd, request)) return t;
  t.answer = ReadHead(t.fd, &t.pending);
  return t;
}

// A plain TCP origin that sends back every byte until its peer closes,
// then closes too; it counts the connections that have ended.
class EchoOrigin {
 public:
  EchoOrigin()
      : origin_([this](int fd, const std::string& first) {
          // TestOrigin has read the first bytes already (or waited 5 s for
          // them): they go back first.
          bool alive = first.empty() || SendAll(fd, first);
          char buffer[16384];
          while (alive) {
            pollfd entry{fd, POLLIN, 0};
            // Bounded: a tunnel the proxy forgot ends here after a minute.
            if (::poll(&entry, 1, 60000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            alive = SendAll(fd, std::string_view(buffer, static_cast<size_t>(n)));
          }
          ++ended_;
        }) {}
  int port() const { return origin_.port(); }
  int connections() const { return origin_.connections(); }
  int ended() const { return ended_.load(); }

 private:
  std::atomic<int> ended_{0};
  TestOrigin origin_;  // last: its threads use ended_ until it is gone
};

// A directory for files that must be named before a proxy starts (its
// access log); removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/zelt-tunnel-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `reply` (an envelope from ExpectedErrorReply) with another status line.
std::string WithStatus(const std::string& reply, const std::string& status) {
  return "HTTP/1.0 " + status + reply.substr(reply.find("\r\n"));
}

const char kAccessDenied[] = "Доступ к данной странице Вашему компьютеру запрещен.";
const char kParseFailure[] = "Полученный запрос не поддается анализу.";

// curl through the proxy at `proxy_port` to the origin's page `name`,
// trusting the origin's certificate and nothing else; the body goes to
// `out`. Returns curl's exit code; its complaints land in `*messages`.
int CurlThroughProxy(int proxy_port, const TlsOrigin& origin, const std::string& name,
                     const std::string& out, std::string* messages) {
  int status = -1;
  // --noproxy '' so that no NO_PROXY of the machine sends loopback around
  // the proxy.
  *messages = RunCommand(
      "curl -sS --max-time 60 --noproxy '' -x http://127.0.0.1:" + std::to_string(proxy_port) +
          " --cacert " + origin.cert_path() + " -o " + out +
          " https://127.0.0.1:" + std::to_string(origin.port()) + "/" + name + " 2>&1",
      &status);
  return status;
}

// A page big enough to take many reads each way, of bytes that show any
// that are lost, doubled or moved (TLS would refuse them anyway).
std::string BigBody() {
  std::string body(3 * 1024 * 1024 + 17, '\0');
  uint32_t x = 2463534242u;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return body;
}

TEST(TunnelTest, CurlFetchesVerifiedPagesThroughTheTunnel) {
  const std::string page = "<html><body>through the tunnel</body></html>";
  const std::string big = BigBody();
  TlsOrigin origin({{"page", {"text/html", page}}, {"big", {"application/octet-stream", big}}});
  ASSERT_TRUE(origin.ready()) << origin.error();
  ProxyUnderTest proxy("[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n",
                       "Caching=1\nTunnelPorts=" + std::to_string(origin.port()) + "\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const ScratchDir scratch;

  for (const auto& [name, body] :
       {std::pair<std::string, std::string>{"page", page}, {"big", big}}) {
    SCOPED_TRACE(name);
    const std::string out = scratch.path() + "/" + name;
    std::string messages;
    ASSERT_EQ(CurlThroughProxy(proxy.port(), origin, name, out, &messages), 0) << messages << "\n"
                                                                               << origin.Log();
    const std::string got = ReadFile(out);
    ASSERT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the bytes differ";
  }
  // Two CONNECTs, two requests; nothing of them is kept, with the cache on.
  const AdminView admin{&proxy};
  admin.QuietServerPage();
  EXPECT_EQ(admin.Counters()[0], "2");
  EXPECT_EQ(NamesIn(proxy.process().work_dir() + "/SaveData"), std::set<std::string>{});
}

TEST(TunnelTest, RefusalsCarryTheirStatusAndAPage) {
  EchoOrigin origin;
  const int closed_port = FreePort();
  const std::string o = std::to_string(origin.port());
  const std::string c = std::to_string(closed_port);
  const int metrics_port = FreePort();
  const std::string m = std::to_string(metrics_port);
  const std::string denied = ExpectedErrorReply(kAccessDenied);
  const std::string parse = WithStatus(ExpectedErrorReply(kParseFailure), "400 Bad Request");
  const std::string forbidden = WithStatus(denied, "403 Forbidden");
  const std::string all_ports = "TunnelPorts=1-65535\n";
  // {proxy} in a request stands for the proxy's own port.
  const struct {
    const char* why;
    std::string access, options, request, reply;
    bool counted;  // RequestCount + 1
  } kCases[] = {
      {"host closed by the rules", "Close=*&127.0.0.1#\n", all_ports, ConnectRequest(origin.port()),
       forbidden, false},
      {"not opened by the rules", "Default=0\nOpen=*&localhost#\n", all_ports,
       ConnectRequest(origin.port()), forbidden, false},
      {"port outside the default 443", "", "", ConnectRequest(origin.port()), forbidden, true},
      {"port just outside both ranges", "",
       "TunnelPorts=1-" + std::to_string(origin.port() - 1) + "," +
           std::to_string(origin.port() + 1) + "-65535\n",
       ConnectRequest(origin.port()), forbidden, true},
      {"no tunnels at all", "", "TunnelPorts=\n", ConnectRequest(origin.port()), forbidden, true},
      {"the administrator's host and port", "", all_ports, ConnectRequest(33333, "127.0.0.5"),
       forbidden, false},
      {"the proxy itself", "", all_ports, "CONNECT 127.0.0.1:{proxy} HTTP/1.1\r\n\r\n", forbidden,
       true},
      // Every loopback address and the any-address reach this machine too.
      {"the proxy itself by 127.0.0.2", "", all_ports, "CONNECT 127.0.0.2:{proxy} HTTP/1.1\r\n\r\n",
       forbidden, true},
      {"the proxy itself by 0.0.0.0", "", all_ports, "CONNECT 0.0.0.0:{proxy} HTTP/1.1\r\n\r\n",
       forbidden, true},
      {"the proxy's metrics port", "MetricsPort=" + m + "\n", all_ports,
       ConnectRequest(metrics_port), forbidden, true},
      {"nothing listens", "", "TunnelPorts=" + c + "\n", ConnectRequest(closed_port),
       WithStatus(
           ExpectedErrorReply(
               ExpectedUnreachable("127.0.0.1:" + c, "127.0.0.1", closed_port, kDirectRoute), true),
           "502 Bad Gateway"),
       true},
      {"no port", "", all_ports, "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", parse, false},
      {"empty port", "", all_ports, "CONNECT 127.0.0.1: HTTP/1.1\r\n\r\n", parse, false},
      {"port 0", "", all_ports, "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", parse, false},
      {"port 65536", "", all_ports, "CONNECT 127.0.0.1:65536 HTTP/1.1\r\n\r\n", parse, false},
      {"port 70000", "", all_ports, "CONNECT 127.0.0.1:70000 HTTP/1.1\r\n\r\n", parse, false},
      {"port with a sign", "", all_ports, "CONNECT 127.0.0.1:+" + o + " HTTP/1.1\r\n\r\n", parse,
       false},
      {"no host", "", all_ports, "CONNECT :" + o + " HTTP/1.1\r\n\r\n", parse, false},
      {"a path after the port", "", all_ports, "CONNECT 127.0.0.1:" + o + "/x HTTP/1.1\r\n\r\n",
       parse, false},
      {"a URL, not host:port", "", all_ports,
       "CONNECT http://127.0.0.1:" + o + "/ HTTP/1.1\r\n\r\n", parse, false},
  };
  const ScratchDir scratch;
  int index = 0;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    const std::string log = scratch.path() + "/access" + std::to_string(index++) + ".log";
    ProxyUnderTest proxy("[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n" + k.access,
                         "Caching=0\nAccessLog=" + log + "\n" + k.options);
    ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
    const std::string request =
        std::regex_replace(k.request, std::regex("\\{proxy\\}"), std::to_string(proxy.port()));
    const std::string reply = proxy.Exchange(request);
    EXPECT_EQ(reply, k.reply) << FromW(reply);
    // Whatever the exact page: never a status a client takes for a tunnel.
    EXPECT_TRUE(std::regex_search(reply, std::regex("^HTTP/1\\.[01] [3-5]\\d\\d ")))
        << reply.substr(0, 40);
    EXPECT_NE(reply.find("<HTML>"), std::string::npos);
    EXPECT_EQ(origin.connections(), 0);
    EXPECT_EQ(AdminView{&proxy}.Counters(),
              (std::vector<std::string>{k.counted ? "1" : "0", "0", "0"}));
    // Logged with the status the client saw.
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(log).empty(); }, 10000));
    const std::string status = k.reply.substr(9, 3);
    EXPECT_TRUE(
        std::regex_search(ReadFile(log), std::regex(" 127\\.0\\.0\\.1 [A-Z_]+/" + status + " " +
                                                    std::to_string(k.reply.size()) + " CONNECT ")))
        << ReadFile(log);
  }
}

TEST(TunnelTest, BytesCountWhileTheTunnelIsOpen) {
  EchoOrigin origin;
  ProxyUnderTest proxy("[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n",
                       "Caching=0\nTunnelPorts=" + std::to_string(origin.port()) + "\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};

  // The first bytes come in the CONNECT's own segment, as a client that
  // does not wait for the answer sends them.
  const std::string connect = ConnectRequest(origin.port());
  const std::string early = "early bytes";
  Tunnel t = OpenTunnel(proxy.port(), connect + early, "127.0.0.7");
  ASSERT_TRUE(t.open()) << t.answer;
  EXPECT_EQ(ReadBytes(t.fd, early.size(), &t.pending), early);

  long long up = static_cast<long long>(connect.size() + early.size());
  long long down = static_cast<long long>(early.size());
  for (const size_t size : {1u, 1000u, 60000u}) {
    SCOPED_TRACE(size);
    const std::string data(size, 'x');
    ASSERT_EQ(t.RoundTrip(data), data);
    up += static_cast<long long>(size);
    down += static_cast<long long>(size);
    // Counted as they pass, so the pages show them with the tunnel open.
    // The relay counts a step once it has sent it on, so the echo can reach
    // this client a moment before the count: wait for it (a tunnel counted
    // only at its end fails here, as it stays open).
    const std::vector<std::string> counters = {"1", std::to_string(down), std::to_string(down)};
    EXPECT_TRUE(WaitUntil([&] { return admin.Counters() == counters; }, 10000))
        << ::testing::PrintToString(admin.Counters());
    std::vector<ClientRow> rows;
    EXPECT_TRUE(WaitUntil(
        [&] {
          rows = ClientRows(admin.ClientPage());
          return rows.size() == 1 && rows[0].sent == std::to_string(down);
        },
        10000));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].host, "127.0.0.7");
    EXPECT_EQ(rows[0].received, std::to_string(up));
    EXPECT_EQ(rows[0].sent, std::to_string(down));
  }

  // Its end adds nothing more: every byte was counted once, on its way.
  ::shutdown(t.fd, SHUT_WR);
  EXPECT_TRUE(ClosedWithin(t.fd, 20000));
  ASSERT_TRUE(WaitUntil([&] { return origin.ended() == 1; }, 20000));
  admin.QuietServerPage();
  EXPECT_EQ(admin.Counters(),
            (std::vector<std::string>{"1", std::to_string(down), std::to_string(down)}));
  const std::vector<ClientRow> rows = ClientRows(admin.ClientPage());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].received, std::to_string(up));
  EXPECT_EQ(rows[0].sent, std::to_string(down));
}

TEST(TunnelTest, HalfCloseAndAccessLogLine) {
  EchoOrigin origin;
  const ScratchDir scratch;
  const std::string log = scratch.path() + "/access.log";
  ProxyUnderTest proxy(
      "", "Caching=0\nAccessLog=" + log + "\nTunnelPorts=" + std::to_string(origin.port()) + "\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();

  Tunnel t = OpenTunnel(proxy.port(), ConnectRequest(origin.port()), "127.0.0.9");
  ASSERT_TRUE(t.open()) << t.answer;
  EXPECT_EQ(t.answer, "HTTP/1.1 200 Connection established\r\n\r\n");
  // The client says all it has and closes its half at once: the echo must
  // still come back whole, and only then the end.
  const std::string data(70000, 'q');
  ASSERT_TRUE(SendAll(t.fd, data));
  ::shutdown(t.fd, SHUT_WR);
  EXPECT_EQ(ReadBytes(t.fd, data.size(), &t.pending), data);
  EXPECT_TRUE(ClosedWithin(t.fd, 20000));
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(log).empty(); }, 20000));

  const std::vector<std::string> lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 1u) << ReadFile(log);
  const std::regex kLine(
      "\\d+\\.\\d{3} +\\d+ 127\\.0\\.0\\.9 TCP_TUNNEL/200 70000 CONNECT 127\\.0\\.0\\.1:" +
      std::to_string(origin.port()) + " - HIER_DIRECT/127\\.0\\.0\\.1 -");
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
}

TEST(TunnelTest, SilentTunnelIsClosed) {
  EchoOrigin origin;
  ProxyUnderTest proxy(
      "", "Caching=0\nTunnelIdle=1500\nTunnelPorts=" + std::to_string(origin.port()) + "\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  Tunnel t = OpenTunnel(proxy.port(), ConnectRequest(origin.port()));
  ASSERT_TRUE(t.open()) << t.answer;

  // A byte each 100 ms for three idle times: a tunnel in use stays open
  // however long it lasts.
  const long long until = NowMs() + 4500;
  int trips = 0;
  while (NowMs() < until) {
    ASSERT_EQ(t.RoundTrip("."), ".") << "after " << trips << " round trips";
    ++trips;
    ::usleep(100 * 1000);
  }
  // Then silence: the proxy ends both sides (the deadline only catches a
  // tunnel that never closes).
  EXPECT_TRUE(ClosedWithin(t.fd, 20000));
  EXPECT_TRUE(WaitUntil([&] { return origin.ended() == 1; }, 20000));
}

TEST(TunnelTest, StopWithManyOpenTunnels) {
  EchoOrigin origin;
  ProxyUnderTest proxy("", "Caching=0\nTunnelPorts=" + std::to_string(origin.port()) + "\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  constexpr int kTunnels = 50;
  std::vector<Tunnel> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(OpenTunnel(proxy.port(), ConnectRequest(origin.port())));
    ASSERT_TRUE(tunnels.back().open()) << "tunnel " << i << ": " << tunnels.back().answer;
    // Ends like a header block, so the origin answers it without waiting
    // for more.
    const std::string hello = "hello " + std::to_string(i) + "\r\n\r\n";
    ASSERT_EQ(tunnels.back().RoundTrip(hello), hello);
  }
  ASSERT_EQ(origin.connections(), kTunnels);

  // The stop wakes every tunnel; the deadline is generous and only a
  // failure condition.
  EXPECT_EQ(proxy.process().Stop(15000), 0) << proxy.process().Stderr();
  for (int i = 0; i < kTunnels; ++i) {
    EXPECT_TRUE(ClosedWithin(tunnels[i].fd, 5000)) << "tunnel " << i;
  }
  EXPECT_TRUE(WaitUntil([&] { return origin.ended() == kTunnels; }, 20000)) << origin.ended();
}

TEST(TunnelTest, MasterProxyCarriesTheConnect) {
  TlsOrigin origin({{"page", {"text/plain", "from the origin, by way of two proxies"}}});
  ASSERT_TRUE(origin.ready()) << origin.error();
  EchoOrigin echo;
  const std::string ports =
      "TunnelPorts=" + std::to_string(origin.port()) + "," + std::to_string(echo.port()) + "\n";
  const auto outer_of = [&](int master_port) {
    return "[General]\nProxyMode=2\nMasterProxyServer=127.0.0.1\nMasterProxyPort=" +
           std::to_string(master_port) + "\n[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n";
  };
  const ScratchDir scratch;

  {
    SCOPED_TRACE("master opens");
    ProxyUnderTest master("", "Caching=0\n" + ports);
    ASSERT_TRUE(master.listening()) << master.process().Stderr();
    ProxyUnderTest outer(outer_of(master.port()), "Caching=0\n" + ports);
    ASSERT_TRUE(outer.listening()) << outer.process().Stderr();
    std::string messages;
    ASSERT_EQ(CurlThroughProxy(outer.port(), origin, "page", scratch.path() + "/page", &messages),
              0)
        << messages;
    EXPECT_EQ(ReadFile(scratch.path() + "/page"), "from the origin, by way of two proxies");
    const AdminView admin{&outer};
    EXPECT_EQ(admin.Counters()[0], "1");

    // Bytes sent with the CONNECT wait for the master's answer and go on
    // behind it; the tunnel's bytes count while it is open, as in direct
    // mode.
    const std::string early = "early\r\n\r\n";
    Tunnel t = OpenTunnel(outer.port(), ConnectRequest(echo.port()) + early, "127.0.0.7");
    ASSERT_TRUE(t.open()) << t.answer;
    EXPECT_EQ(ReadBytes(t.fd, early.size(), &t.pending), early);
    const auto sent_to = [&](const std::string& host) {
      for (const ClientRow& row : ClientRows(admin.ClientPage())) {
        if (row.host == host) return std::stoll(row.sent);
      }
      return -1LL;
    };
    std::vector<std::string> before;
    long long row_before = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          before = admin.Counters();
          row_before = sent_to("127.0.0.7");
          // The master's answer is relayed to the client like any answer.
          return row_before ==
                 static_cast<long long>(
                     std::string("HTTP/1.1 200 Connection established\r\n\r\n").size() +
                     early.size());
        },
        10000))
        << row_before;
    const std::string data(5000, 'm');
    ASSERT_EQ(t.RoundTrip(data), data);
    const std::vector<std::string> after = {"2", std::to_string(std::stoll(before[1]) + 5000),
                                            std::to_string(std::stoll(before[2]) + 5000)};
    EXPECT_TRUE(WaitUntil([&] { return admin.Counters() == after; }, 10000))
        << ::testing::PrintToString(before) << " then "
        << ::testing::PrintToString(admin.Counters());
    EXPECT_TRUE(WaitUntil([&] { return sent_to("127.0.0.7") == row_before + 5000; }, 10000))
        << sent_to("127.0.0.7");
  }
  {
    SCOPED_TRACE("master refuses");
    ProxyUnderTest master("[Access]\nClose=*&127.0.0.1#\n", "Caching=0\n" + ports);
    ASSERT_TRUE(master.listening()) << master.process().Stderr();
    ProxyUnderTest outer(outer_of(master.port()), "Caching=0\n" + ports);
    ASSERT_TRUE(outer.listening()) << outer.process().Stderr();
    // The master's page reaches the client as the master sent it.
    const std::string reply = outer.Exchange(ConnectRequest(origin.port()));
    EXPECT_EQ(reply, WithStatus(ExpectedErrorReply(kAccessDenied), "403 Forbidden"))
        << FromW(reply);
    std::string messages;
    EXPECT_NE(
        CurlThroughProxy(outer.port(), origin, "page", scratch.path() + "/refused", &messages), 0);
    EXPECT_NE(messages.find("403"), std::string::npos) << messages;
  }
  {
    SCOPED_TRACE("master unreachable");
    const int closed_port = FreePort();
    ProxyUnderTest outer(outer_of(closed_port), "Caching=0\n" + ports);
    ASSERT_TRUE(outer.listening()) << outer.process().Stderr();
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    const std::string reply = outer.Exchange(ConnectRequest(origin.port()));
    EXPECT_EQ(reply, WithStatus(ExpectedErrorReply(
                                    ExpectedUnreachable(target, "127.0.0.1", origin.port(),
                                                        "связь через 127.0.0.1:" +
                                                            std::to_string(closed_port) + "."),
                                    true),
                                "502 Bad Gateway"))
        << FromW(reply);
  }
  // Only the tunnel that opened reached the origin, and got its page once.
  const std::string log = origin.Log();
  size_t served = 0;
  for (size_t at = 0; (at = log.find("FILE:page", at)) != std::string::npos; ++at) ++served;
  EXPECT_EQ(served, 1u) << log;
}

TEST(TunnelTest, StopWhileTheMasterHasNotAnswered) {
  // The master accepts the CONNECTs and says nothing, so the stop finds each
  // client thread waiting on the master's answer, not in a relay.
  std::atomic<bool> released{false};
  TestOrigin master(
      [&](int, const std::string&) { WaitUntil([&] { return released.load(); }, 60000); });
  ProxyUnderTest outer("[General]\nProxyMode=2\nMasterProxyServer=127.0.0.1\nMasterProxyPort=" +
                           std::to_string(master.port()) + "\n",
                       "Caching=0\nTunnelPorts=1-65535\n");
  ASSERT_TRUE(outer.listening()) << outer.process().Stderr();
  constexpr int kClients = 5;
  std::vector<Tunnel> clients(kClients);
  for (Tunnel& client : clients) {
    client.fd = ConnectFrom(outer.port());
    ASSERT_TRUE(SendAll(client.fd, ConnectRequest(4443)));
  }
  EXPECT_TRUE(WaitUntil([&] { return master.connections() == kClients; }, 20000));
  EXPECT_EQ(outer.process().Stop(15000), 0) << outer.process().Stderr();
  released = true;
}

// Regression: once the server had closed its half of a tunnel, the
// relay ends at the client's end of stream (poll says POLLHUP when both
// halves are shut) before it reads what the client sent with it, so the
// server got 0 of 10 bytes and 65536 of 100000.
TEST(TunnelTest, ClientBytesAfterTheServersHalfCloseAllArrive) {
  std::atomic<long long> received{-1};
  TestOrigin origin([&](int fd, const std::string&) {
    SendAll(fd, "banner");
    ::shutdown(fd, SHUT_WR);
    long long total = 0;
    char buffer[16384];
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total += n;
    }
    received = total;
  });
  ProxyUnderTest proxy("", "Caching=0\nTunnelPorts=" + std::to_string(origin.port()) + "\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  for (const size_t size : {10u, 100000u}) {
    SCOPED_TRACE(size);
    received = -1;
    Tunnel t = OpenTunnel(proxy.port(), ConnectRequest(origin.port()) + "go\r\n\r\n");
    ASSERT_TRUE(t.open()) << t.answer;
    ASSERT_EQ(ReadBytes(t.fd, 6, &t.pending), "banner");
    // The server's half-close comes through as the end of the stream.
    ASSERT_TRUE(ClosedWithin(t.fd, 20000));
    ASSERT_TRUE(SendAll(t.fd, std::string(size, 'u')));
    ::shutdown(t.fd, SHUT_WR);
    ASSERT_TRUE(WaitUntil([&] { return received >= 0; }, 30000));
    EXPECT_EQ(received.load(), static_cast<long long>(size));
  }
}

// Regression: through a master proxy, the master's answer to a CONNECT
// goes into the client-bytes counter but never into the client's record,
// so the server page's total exceeds the client table's; a client whose
// CONNECT the master refused is missing from the table altogether (the same
// refusal of a GET is recorded).
TEST(TunnelTest, ClientTableAgreesWithTheCounterThroughTheMaster) {
  EchoOrigin origin;
  const std::string ports = "TunnelPorts=" + std::to_string(origin.port()) + "\n";
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "master refuses" : "master opens");
    ProxyUnderTest master(refused ? "[Access]\nClose=*&127.0.0.1#\n" : "", "Caching=0\n" + ports);
    ASSERT_TRUE(master.listening()) << master.process().Stderr();
    ProxyUnderTest outer("[General]\nProxyMode=2\nMasterProxyServer=127.0.0.1\nMasterProxyPort=" +
                             std::to_string(master.port()) +
                             "\n[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n",
                         "Caching=0\n" + ports);
    ASSERT_TRUE(outer.listening()) << outer.process().Stderr();
    const AdminView admin{&outer};
    Tunnel t = OpenTunnel(outer.port(), ConnectRequest(origin.port()), "127.0.0.7");
    ASSERT_EQ(t.open(), !refused) << t.answer;
    if (!refused) {
      ASSERT_EQ(t.RoundTrip("abc"), "abc");
    }
    ::shutdown(t.fd, SHUT_WR);
    EXPECT_TRUE(ClosedWithin(t.fd, 20000));
    admin.QuietServerPage();
    long long sent = 0;
    for (const ClientRow& row : ClientRows(admin.ClientPage())) sent += std::stoll(row.sent);
    EXPECT_EQ(admin.Counters()[2], std::to_string(sent));
  }
}

}  // namespace
}  // namespace zelt::test
