// Hostile requests and answers through the real program: a request that
// would have the master proxy fetch another page than the one checked, the
// proxy made to reach itself, a host or port spelt to slip past the rules,
// an answer that would put into the cache what others must not get, and an
// endless answer pulled on for a client that has gone.
//
// Origins and master proxies are stubs on 127.0.0.1. A host text that a
// faulty proxy would hand to the name service (a blank, a control byte, a
// byte above 127) is only ever sent through a master-proxy stub, where
// nothing is resolved: even a regression then looks up no name.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/keepalive_origin.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

using namespace std::string_literals;

constexpr char kDeniedMessage[] = "Доступ к данной странице Вашему компьютеру запрещен.";
// Expiry off, so that nothing leaves SaveData while a test counts its files.
constexpr char kNoExpiry[] = "[General]\nClearTimer=0\n";

std::string MasterSection(int port) {
  return "[General]\nProxyMode=2\nMasterProxyServer=127.0.0.1\nMasterProxyPort=" +
         std::to_string(port) + "\n";
}

// The unreachable page in direct mode.
std::string Unreachable(const std::string& path, const std::string& host, int port) {
  return ExpectedErrorReply(ExpectedUnreachable(path, host, port, kDirectRoute), true);
}

// The unreachable page when the route is the master proxy on 127.0.0.1.
std::string UnreachableThroughMaster(const std::string& path, const std::string& host, int port,
                                     int master_port) {
  return ExpectedErrorReply(
      ExpectedUnreachable(path, host, port,
                          "связь через 127.0.0.1:" + std::to_string(master_port) + "."),
      true);
}

std::string Hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
  return text;
}

// How many requests the origin got whose request line is "GET <path> ...".
int RequestsFor(const TestOrigin& origin, const std::string& path) {
  const std::vector<std::string> requests = origin.requests();
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
    return r.rfind("GET " + path + " ", 0) == 0;
  }));
}

// Reads until `count` bytes have come, the peer closes, or 10 s pass.
std::string ReadAtLeast(int fd, size_t count) {
  std::string got;
  char buffer[65536];
  const long long deadline = NowMs() + 10000;
  while (got.size() < count) {
    const long long left = deadline - NowMs();
    if (left <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Sends `data` unless `stop` is set first; false when the peer refuses it
// (closed or reset) or the stop came. Never blocks for long, so that an
// origin thread always ends once the test is over.
bool SendUnlessStopped(int fd, std::string_view data, const std::atomic<bool>& stop) {
  while (!data.empty()) {
    if (stop) return false;
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, 100);
    if (ready == 0) continue;
    if (ready < 0) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes `fd` with a reset instead of an orderly close.
void SetResetOnClose(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Regression: the master got the request line as written, so "GET /?//a/x"
// with "Host: b" had it fetch b's page while the rules and the key saw a.
TEST(HostileInputTest, MasterProxyIsAskedForTheUrlThatWasChecked) {
  TestOrigin master(TestOrigin::Echo());
  // "secret" is refused: a request that names it only in its Host field
  // must not have the master fetch it.
  ProxyUnderTest proxy(MasterSection(master.port()) + "[Access]\nDefault=1\nClose=*&secret#\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const struct {
    std::string request;
    std::string to_master;
  } kCases[] = {
      // The URL hidden in the query, in the path, or written without scheme.
      {"GET /?//127.0.0.1:8080/x HTTP/1.0\r\nHost: secret\r\n\r\n",
       "GET http://127.0.0.1:8080/x HTTP/1.0\r\nHost: secret\r\nConnection: close\r\n\r\n"},
      {"GET /a//127.0.0.1:8080/x?y=1 HTTP/1.1\r\nHost: secret\r\nProxy-Connection: "
       "keep-alive\r\n\r\n",
       "GET http://127.0.0.1:8080/x?y=1 HTTP/1.1\r\nHost: secret\r\nConnection: close\r\n\r\n"},
      {"GET //127.0.0.1:8080/x HTTP/1.0\r\nHost: secret\r\n\r\n",
       "GET http://127.0.0.1:8080/x HTTP/1.0\r\nHost: secret\r\nConnection: close\r\n\r\n"},
      // Control: a request line that already says so goes byte for byte.
      {"GET http://127.0.0.1:8080/x HTTP/1.0\r\nHost: secret\r\nX-Null: \0\r\n\r\n"s,
       "GET http://127.0.0.1:8080/x HTTP/1.0\r\nHost: secret\r\nX-Null: \0\r\nConnection: close\r\n\r\n"s},
  };
  for (const auto& c : kCases) {
    // The echo stub answers with what it got, so the client sees it too.
    EXPECT_EQ(proxy.Exchange(c.request), c.to_master) << c.request;
    ASSERT_FALSE(master.requests().empty());
    EXPECT_EQ(master.requests().back(), c.to_master) << c.request;
  }
  // Control: the rule does refuse the host when the URL names it.
  EXPECT_EQ(proxy.Exchange("GET http://secret/x HTTP/1.0\r\n\r\n"),
            ExpectedErrorReply(kDeniedMessage));
  EXPECT_EQ(master.connections(), static_cast<int>(std::size(kCases)));
}

// Regression: an answer fetched with a Host field naming another site was
// stored under the URL, and served to everyone who asked for the URL.
TEST(HostileInputTest, AnswerForAnotherHostIsRelayedButNotStored) {
  // Stands for a server that hosts several sites: its page names the site
  // (every Host field) it was asked for.
  const auto site_page = [](const std::string& head) {
    std::string body = "site";
    for (const std::string& host : HeaderValues(head, "Host")) body += " " + host;
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  TestOrigin origin(
      [&site_page](int fd, const std::string& request) { SendAll(fd, site_page(request)); });
  ProxyUnderTest proxy(kNoExpiry, "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string port = std::to_string(origin.port());
  const struct {
    std::string url_host;
    std::string host_fields;
    bool stored;
  } kCases[] = {
      {"127.0.0.1", "Host: other\r\n", false},
      {"127.0.0.1", "host: other\r\n", false},
      {"127.0.0.1", "Host: 127.0.0.2:" + port + "\r\n", false},  // another address
      {"127.0.0.1", "Host: 127.0.0.1\r\n", false},               // port 80, not ours
      {"127.0.0.1", "Host: 127.0.0.1:" + std::to_string(origin.port() + 1) + "\r\n", false},
      {"127.0.0.1", "Host: 127.0.0.1:" + port + "\r\nHost: other\r\n", false},  // a second one
      // Controls: the same host and port, in any case, or no Host at all.
      {"127.0.0.1", "Host: 127.0.0.1:" + port + "\r\n", true},
      {"localhost", "Host: LocalHost:" + port + "\r\n", true},
      {"127.0.0.1", "", true},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.url_host + " with " + c.host_fields);
    const std::string url = "http://" + c.url_host + ":" + port + "/site" + std::to_string(i);
    const int before = origin.connections();
    const std::string request = "GET " + url + " HTTP/1.0\r\n" + c.host_fields + "\r\n";
    const std::string first = proxy.Exchange(request, "127.0.0.7");
    ASSERT_EQ(first, site_page(request));  // relayed as it came
    ASSERT_EQ(origin.connections(), before + 1);
    // Another client asks for the URL plainly: it must get the URL's own
    // site, from the cache only when that is what was stored.
    const std::string plain = proxy.Exchange("GET " + url + " HTTP/1.0\r\n\r\n", "127.0.0.8");
    if (c.stored) {
      EXPECT_EQ(plain, first);
      EXPECT_EQ(origin.connections(), before + 1);
    } else {
      EXPECT_EQ(plain, site_page(""));
      EXPECT_EQ(origin.connections(), before + 2);
    }
  }
  // One page per URL: the first answer for the controls, the plain
  // request's for the others.
  const std::string save_dir = proxy.process().work_dir() + "/SaveData";
  EXPECT_TRUE(WaitUntil([&] { return NamesIn(save_dir).size() >= std::size(kCases); }, 10000));
  EXPECT_EQ(NamesIn(save_dir).size(), std::size(kCases))
      << ::testing::PrintToString(NamesIn(save_dir));
}

// Regression: answers cut short, partial, private or meant for one client
// only were stored and served to every client as the page.
TEST(HostileInputTest, OnlyWholeShareableAnswersAreStored) {
  enum class End { kClose, kReset };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const struct {
    std::string path;
    std::string request_headers;
    std::string answer;
    End end;
    bool stored;
  } kCases[] = {
      // Controls: whole by Content-Length, whole by the origin's close, and
      // a Cache-Control that does not forbid storing.
      {"/length", "", ok + "Content-Length: 5\r\n\r\nwhole", End::kClose, true},
      {"/until-close", "", ok + "\r\nwhole by the close", End::kClose, true},
      {"/max-age", "", ok + "Cache-Control: public, max-age=60\r\nContent-Length: 2\r\n\r\nok",
       End::kClose, true},
      // Cut short.
      {"/cut-length", "", ok + "Content-Length: 20\r\n\r\nonly ten b", End::kClose, false},
      {"/cut-chunked", "", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", End::kClose,
       false},
      {"/reset", "", ok + "\r\nended by a reset", End::kReset, false},
      // A part of the page.
      {"/partial", "",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\n"
       "part1",
       End::kClose, false},
      {"/range", "Range: bytes=0-4\r\n", ok + "Content-Length: 10\r\n\r\n0123456789", End::kClose,
       false},
      // For one client only.
      {"/auth", "Authorization: Basic dXNlcjpwYXNz\r\n", ok + "Content-Length: 4\r\n\r\nmine",
       End::kClose, false},
      {"/no-store", "", ok + "Cache-Control: no-store\r\nContent-Length: 2\r\n\r\nns", End::kClose,
       false},
      {"/no-store-among", "",
       ok + "cache-control: max-age=60, No-Store\r\nContent-Length: 2\r\n\r\nns", End::kClose,
       false},
      {"/private", "", ok + "Cache-Control: private\r\nContent-Length: 2\r\n\r\npv", End::kClose,
       false},
      {"/private-second-field", "",
       ok + "Cache-Control: max-age=60\r\nCache-Control: PRIVATE\r\nContent-Length: 2\r\n\r\npv",
       End::kClose, false},
      {"/cookie", "", ok + "Set-Cookie: session=1\r\nContent-Length: 2\r\n\r\nck", End::kClose,
       false},
      {"/cookie-lower", "", ok + "set-cookie: session=2\r\n\r\nck until close", End::kClose, false},
  };
  TestOrigin origin([&kCases](int fd, const std::string& request) {
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    for (const auto& c : kCases) {
      if (c.path != path) continue;
      SendAll(fd, c.answer);
      if (c.end == End::kReset) {
        // Time for the proxy to read the bytes before the reset comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SetResetOnClose(fd);
      }
    }
  });
  ProxyUnderTest proxy(kNoExpiry, "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  size_t stored = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string request = ProxyRequest("GET", origin.port(), c.path, c.request_headers);
    // Relayed unchanged either way; asked for again, it comes from the cache
    // only when it was stored.
    EXPECT_EQ(proxy.Exchange(request), c.answer);
    EXPECT_EQ(proxy.Exchange(request), c.answer);
    EXPECT_EQ(RequestsFor(origin, c.path), c.stored ? 1 : 2);
    stored += c.stored;
  }
  const std::string save_dir = proxy.process().work_dir() + "/SaveData";
  EXPECT_TRUE(WaitUntil([&] { return NamesIn(save_dir).size() >= stored; }, 10000));
  EXPECT_EQ(NamesIn(save_dir).size(), stored) << ::testing::PrintToString(NamesIn(save_dir));
}

// Regression: an answer without framing that ended because the origin fell
// silent was stored whole, though its end may never have come.
TEST(HostileInputTest, AnswerEndedBySilenceIsNotStored) {
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\nthen nothing more";
  TestOrigin origin([&answer](int fd, const std::string&) {
    SendAll(fd, answer);
    HoldUntilPeerCloses(fd);
  });
  // A second of silence ends the answer: short enough for the test, long
  // enough that a busy machine still gets the first bytes through in time.
  ProxyUnderTest proxy("[General]\nClearTimer=0\nBaseSocketIdle=1000\nThreadSocketIdle=0\n",
                       "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(proxy.Exchange(ProxyRequest("GET", origin.port(), "/quiet")), answer) << i;
  }
  EXPECT_EQ(origin.connections(), 2);
  EXPECT_EQ(NamesIn(proxy.process().work_dir() + "/SaveData"), std::set<std::string>{});
}

// Regression: a request to this proxy's own port went out and came back in,
// from 127.0.0.1: any client reached the administrator's pages and metrics
// meant for the local machine, past the rules.
TEST(HostileInputTest, ProxyNeverConnectsToItself) {
  const int metrics_port = FreePort();
  // The administrator's computer is the proxy's own: what the proxy itself
  // asked for would be granted.
  ProxyUnderTest proxy("[Access]\nAdminHost=127.0.0.1\nAdminPort=33333\nMetricsPort=" +
                       std::to_string(metrics_port) + "\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  ASSERT_TRUE(proxy.process().WaitListening(metrics_port));
  const AdminView admin{&proxy, "127.0.0.1", 33333};
  ASSERT_FALSE(ServerRows(admin.ServerPage()).empty());  // the administrator gets it directly
  TestOrigin origin(TestOrigin::Fixed("HTTP/1.0 200 OK\r\n\r\nfrom the origin"));

  const int own = proxy.port();
  const struct {
    std::string host;
    int port;
    std::string path;
  } kTargets[] = {
      {"127.0.0.1", own, "/http://127.0.0.1:33333/MAINSTAT"},
      {"127.0.0.1", own, "/http://127.0.0.1:33333/HOSTSTAT"},
      {"127.0.0.1", own, "/"},
      {"0.0.0.0", own, "/http://127.0.0.1:33333/MAINSTAT"},
      {"127.0.0.2", own, "/"},
      {"127.255.255.254", own, "/"},
      {"127.0.0.1", metrics_port, "/metrics"},
      {"0.0.0.0", metrics_port, "/metrics"},
      {"127.3.4.5", metrics_port, "/metrics"},
  };
  for (const auto& t : kTargets) {
    const std::string request =
        "GET http://" + t.host + ":" + std::to_string(t.port) + t.path + " HTTP/1.0\r\n\r\n";
    EXPECT_EQ(proxy.Exchange(request, "127.0.0.7"), Unreachable(t.path, t.host, t.port)) << request;
  }
  // Control: another server on this machine is still reached.
  EXPECT_EQ(proxy.Exchange(ProxyRequest("GET", origin.port(), "/"), "127.0.0.7"),
            "HTTP/1.0 200 OK\r\n\r\nfrom the origin");
  // Each request counted once: none came back in as a second one.
  EXPECT_EQ(ServerValue(admin.ServerPage(), "Обработано запросов:"),
            std::to_string(std::size(kTargets) + 1));
  for (const ClientRow& row : ClientRows(admin.ClientPage())) {
    EXPECT_EQ(row.host, "127.0.0.7");  // the proxy never was a client of itself
  }
}

// Regression: "0x7f.1", a NUL inside the host and the like reached
// 127.0.0.1 through the resolver, past a rule written for 127.0.0.1.
TEST(HostileInputTest, HostTextsThatMeanAnotherHostGoNowhere) {
  const struct {
    std::string host;
    bool numeric;  // a faulty proxy would take it for 127.0.0.1 without any name service
  } kSpellings[] = {
      {"0x7f000001", true},   {"0x7f.1", true},         {"2130706433", true},
      {"127.1", true},        {"0177.0.0.1", true},     {"127.0.0.1\0x"s, true},
      {"127.0.0.1\0"s, true}, {"127.0.0.1\tx", false},  {"127.0.0.1\x01", false},
      {"127.0.0.1 x", false}, {"127.0.0.1\xA0", false}, {"\xA0"s + "127.0.0.1", false},
  };
  for (const bool through_master : {false, true}) {
    for (const bool rule : {false, true}) {
      SCOPED_TRACE(std::string(through_master ? "master" : "direct") +
                   (rule ? ", 127.0.0.1 refused" : ", no rule"));
      // The stub stands for the origin or, in master mode, the master.
      TestOrigin target(TestOrigin::Fixed("HTTP/1.0 200 OK\r\n\r\nreached"));
      const int port = target.port();
      ProxyUnderTest proxy((through_master ? MasterSection(port) : "") +
                           (rule ? "[Access]\nDefault=1\nClose=*&127.0.0.1#\n" : ""));
      ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
      for (const auto& s : kSpellings) {
        if (!through_master && !s.numeric) continue;  // would go to the name service
        const std::string request =
            "GET http://" + s.host + ":" + std::to_string(port) + "/ HTTP/1.0\r\n\r\n";
        EXPECT_EQ(proxy.Exchange(request), through_master
                                               ? UnreachableThroughMaster("/", s.host, port, port)
                                               : Unreachable("/", s.host, port))
            << ::testing::PrintToString(s.host);
      }
      EXPECT_EQ(target.connections(), 0);
      // Control: the address written plainly is refused by the rule, or
      // reached without it.
      EXPECT_EQ(proxy.Exchange(ProxyRequest("GET", port, "/")),
                rule ? ExpectedErrorReply(kDeniedMessage) : "HTTP/1.0 200 OK\r\n\r\nreached");
      EXPECT_EQ(target.connections(), rule ? 0 : 1);
    }
  }
}

// Regression: a URL port outside 1-65535 was cut to 16 bits, so ":83616"
// reached port 18080, past any rule or log that showed 83616.
TEST(HostileInputTest, PortsOutsideTheRangeGoNowhere) {
  TestOrigin origin(TestOrigin::Fixed("HTTP/1.0 200 OK\r\n\r\nreached"));
  ProxyUnderTest proxy;
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const int p = origin.port();
  // Each of these wraps to the origin's port (or is 0).
  const struct {
    std::string text;
    int value;
  } kPorts[] = {
      {std::to_string(p + 65536), p + 65536},
      {std::to_string(p - 65536), p - 65536},
      {"$" + Hex(p + 65536), p + 65536},
      {"0x" + Hex(p + 65536), p + 65536},
      {std::to_string(p + 4 * 65536), p + 4 * 65536},
      {"0", 0},
  };
  for (const auto& port : kPorts) {
    EXPECT_EQ(proxy.Exchange("GET http://127.0.0.1:" + port.text + "/wrapped HTTP/1.0\r\n\r\n"),
              Unreachable("/wrapped", "127.0.0.1", port.value))
        << port.text;
  }
  EXPECT_EQ(origin.connections(), 0);
  EXPECT_EQ(proxy.Exchange(ProxyRequest("GET", p, "/")), "HTTP/1.0 200 OK\r\n\r\nreached");
}

// Regression: once the client had gone, the proxy read an endless answer (a
// radio stream) on for nobody, a thread and the line taken until the origin
// stopped.
TEST(HostileInputTest, EndlessAnswerIsDroppedOnceItsClientHasGone) {
  ProxyUnderTest proxy;
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string block(16384, 's');
  const struct {
    const char* what;
    std::string head;
    std::string piece;
    bool client_resets;
  } kCases[] = {
      {"no framing, client closes", "HTTP/1.0 200 OK\r\n\r\n", block, false},
      {"no framing, client resets", "HTTP/1.0 200 OK\r\n\r\n", block, true},
      {"chunks, client closes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       Hex(static_cast<int>(block.size())) + "\r\n" + block + "\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    std::atomic<long long> cut_at_ms{0};  // when the origin could send no more
    TestOrigin origin([&](int fd, const std::string&) {
      // Bounded by the stop below and by a minute, so the thread always ends.
      const long long give_up = NowMs() + 60000;
      if (!SendUnlessStopped(fd, c.head, stop)) return;
      while (NowMs() < give_up) {
        if (!SendUnlessStopped(fd, c.piece, stop)) {
          if (!stop) cut_at_ms = NowMs();
          return;
        }
      }
    });
    // Declared after the origin: the stop comes before the origin waits for
    // its thread, on every way out of this case.
    struct StopOnExit {
      std::atomic<bool>& stop;
      ~StopOnExit() { stop = true; }
    } stop_on_exit{stop};
    const int fd = ConnectFrom(proxy.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, ProxyRequest("GET", origin.port(), "/stream"));
    const std::string first = ReadAtLeast(fd, c.head.size() + 1);
    EXPECT_EQ(first.rfind(c.head, 0), 0u);
    if (c.client_resets) SetResetOnClose(fd);
    ::close(fd);
    const long long left_at_ms = NowMs();
    // Generous: a few seconds is what the proxy takes; only a proxy that
    // reads on for nobody runs into this.
    EXPECT_TRUE(WaitUntil([&] { return cut_at_ms != 0; }, 15000))
        << "the origin still sends " << (NowMs() - left_at_ms) << " ms after the client left";
  }
}

// The other side of the above: an answer that may be stored is fetched
// whole after its client has gone, and is then served as a hit.
TEST(HostileInputTest, StorableAnswerIsFetchedWholeAfterItsClientHasGone) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n";
  const std::string body_start(5000, 'a');
  const std::string body_end(5000, 'z');
  std::atomic<bool> client_gone{false};
  TestOrigin origin([&](int fd, const std::string&) {
    SendAll(fd, head + body_start);
    // The rest only once the client has left (bounded, so a fault shows as
    // a failure, not a hang).
    WaitUntil([&] { return client_gone.load(); }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendAll(fd, body_end);
  });
  ProxyUnderTest proxy(kNoExpiry, "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string request = ProxyRequest("GET", origin.port(), "/left-early");

  const int fd = ConnectFrom(proxy.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, request);
  EXPECT_EQ(ReadAtLeast(fd, head.size() + 1).rfind(head, 0), 0u);
  ::close(fd);
  client_gone = true;

  const std::string save_dir = proxy.process().work_dir() + "/SaveData";
  EXPECT_TRUE(WaitUntil([&] { return NamesIn(save_dir).size() == 1; }, 10000))
      << ::testing::PrintToString(NamesIn(save_dir));
  EXPECT_EQ(proxy.Exchange(request), head + body_start + body_end);
  EXPECT_EQ(origin.connections(), 1);
}

}  // namespace
}  // namespace zelt::test
