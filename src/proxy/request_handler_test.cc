// Request handling in process, over real loopback connections: a client
// socket, a connection served by HandleRequest as a client thread would, and
// small origin servers. Counters and client records are read directly.

#include "proxy/request_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "access/access_rules.h"
#include "access/client_table.h"
#include "admin/stats_pages.h"
#include "cache/cache_testutil.h"
#include "cache/page_key.h"
#include "core/server_state.h"
#include "core/version_number.h"
#include "net/http_framing.h"
#include "net/replies.h"
#include "proxy/request_parser.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "support/zelt_process.h"

namespace zelt {
namespace {

using namespace std::string_literals;
using test::ConnectFrom;
using test::HoldUntilPeerCloses;
using test::ReadUntilClose;
using test::SendAll;
using test::TestOrigin;

struct Served {
  std::string reply;
  long long ms = 0;    // from the handler's start to its end
  bool threw = false;  // HandleRequest let a failure out
};

class RequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildCrcTable(0xEDB88320);
    ClearClientTable();
    ResetCounters();
    ServerState.ActiveThreads = 1;  // the serving thread
    ServerState.ServerVersion = ZELT_VERSION;
    ServerState.ProxyMode = 1;
    ServerState.MasterProxyServer.clear();
    ServerState.MasterProxyPort = 0;
    ServerState.DefaultAccess = true;
    ServerState.BaseSocketIdle = 15000;
    ServerState.ThreadSocketIdle = 1000;
    ServerState.MinSaveSize = 0;
    ServerState.MaxSaveSize = 1000000;
    ServerState.AdminHost = "0.0.0.0";
    ServerState.AdminPort = 33333;
    ServerState.Caching = 0;
    AccessTable.Count = 0;

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listen_fd_, 5), 0);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    listen_port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    ::close(listen_fd_);
    ClearClientTable();
    ResetCounters();
  }

  // Sends `request` from a client socket and runs HandleRequest on the
  // accepted side, as a client thread does, with `client_address` as the
  // peer's address; then closes that side. `client_gone` closes the client
  // socket right after sending, before any answer.
  Served Serve(const std::string& request, const std::string& client_address = "127.0.0.1",
               bool client_gone = false) {
    Served served;
    const int client_fd = ConnectFrom(listen_port_);
    EXPECT_GE(client_fd, 0);
    const int server_fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(server_fd, 0);
    SendAll(client_fd, request);
    // A client that stops before its header block ends (or sends nothing)
    // and closes its side.
    if (HeaderBlockEnd(request) == std::string::npos) ::shutdown(client_fd, SHUT_WR);
    if (client_gone) ::close(client_fd);
    std::thread handler([&] {
      TServerClientWinSocket connection(server_fd);
      TWinSocketStream stream(&connection, 20000);
      stream.WaitReadable(10000);
      const long long start = test::NowMs();
      try {
        HandleRequest(stream, client_address);
      } catch (const Error&) {
        served.threw = true;
      }
      served.ms = test::NowMs() - start;
      connection.CloseConnection();
    });
    if (!client_gone) {
      served.reply = ReadUntilClose(client_fd, 60000);
      ::close(client_fd);
    }
    handler.join();
    return served;
  }

  static void ExpectCounters(int32_t requests, int64_t external, int64_t client) {
    EXPECT_EQ(ServerState.RequestCount.load(), requests);
    EXPECT_EQ(ServerState.ExternalBytes.load(), external);
    EXPECT_EQ(ServerState.ClientBytes.load(), client);
  }

  static std::string Page(std::string_view message) { return BuildErrorReply(message); }

  int listen_fd_ = -1;
  int listen_port_ = 0;
};

TEST_F(RequestHandlerTest, WaysOutBeforeAnyUpstream) {
  ServerState.AdminHost = "127.0.0.5";
  ServerState.AdminPort = 33333;
  ParseAccessRules("*&forbidden.example#127.0.0.5&127.0.0.5.#", false, '&', '#');
  const std::string admin_url = "GET http://127.0.0.5:33333/hoststat HTTP/1.0\r\n\r\n";
  const struct {
    const char* why;
    std::string request, client;
    std::string reply;
  } kCases[] = {
      {"fewer than 4 bytes", "GET", "127.0.0.1", ""},
      {"closed without a byte", "", "127.0.0.1", ""},
      {"port not a number", "GET http://host:80a/ HTTP/1.0\r\n\r\n", "127.0.0.1",
       Page(kParseFailureMessage)},
      {"administrator", admin_url, "127.0.0.5", WrapReply(BuildClientStatsPage())},
      {"administrator, unknown command", "GET http://127.0.0.5:33333/HOSTSTAT/ HTTP/1.0\r\n\r\n",
       "127.0.0.5", Page(kUnknownAdminCommandMessage)},
      {"administrator's URL, other client", admin_url, "127.0.0.6", Page(kNoAdminRightsMessage)},
      {"access refused", "GET http://Forbidden.Example/ HTTP/1.0\r\n\r\n", "127.0.0.1",
       Page(kAccessDeniedMessage)},
      // Admin host in other case, or with a trailing dot, is an ordinary
      // request and meets the access rules.
      {"admin host spelled otherwise", "GET http://127.0.0.5.:33333/ HTTP/1.0\r\n\r\n", "127.0.0.5",
       Page(kAccessDeniedMessage)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const Served served = Serve(c.request, c.client);
    EXPECT_EQ(served.reply, c.reply);
    EXPECT_FALSE(served.threw);
    ExpectCounters(0, 0, 0);
    EXPECT_EQ(CountClients(), 0);
  }
}

TEST_F(RequestHandlerTest, RelayedAnswerIsCountedAndRecorded) {
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"s +
                             std::string("\0\x01\xFF\0zz", 6) + std::string(25000, 'b');
  TestOrigin origin(TestOrigin::Fixed(answer));
  const std::string request = test::ProxyRequest("GET", origin.port(), "/file.bin");
  const Served served = Serve(request, "127.0.0.7");
  EXPECT_EQ(served.reply, answer);
  ExpectCounters(1, answer.size(), answer.size());
  const std::vector<TClientItem> rows = ClientTableSnapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Host, "127.0.0.7");
  EXPECT_EQ(rows[0].Received, request.size());
  EXPECT_EQ(rows[0].Sent, answer.size());
}

TEST_F(RequestHandlerTest, ModesForwardTheRightRequest) {
  TestOrigin echo(TestOrigin::Echo());
  const std::string request = "GET http://127.0.0.1:" + std::to_string(echo.port()) +
                              "/a/b?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nProxy-Connection: x\r\n\r\n";
  // Direct: the request line carries only the path; the hop-by-hop fields
  // give way to one close, the rest unchanged.
  const std::string direct =
      "GET /a/b?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(Serve(request).reply, direct);
  EXPECT_EQ(echo.requests().back(), direct);

  // Master proxy: the request as read, absolute URL included, even for a
  // host that no resolver here knows; it says close too.
  ServerState.ProxyMode = 2;
  ServerState.MasterProxyServer = "127.0.0.1";
  ServerState.MasterProxyPort = echo.port();
  const std::string to_master = "GET http://127.0.0.1:" + std::to_string(echo.port()) +
                                "/a/b?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(Serve(request).reply, to_master);
  EXPECT_EQ(echo.requests().back(), to_master);
  const std::string unknown = "GET http://no-such-host.invalid:81/p HTTP/1.1\r\n\r\n";
  const std::string unknown_sent =
      "GET http://no-such-host.invalid:81/p HTTP/1.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(Serve(unknown).reply, unknown_sent);
  // A master proxy named by host name is resolved.
  ServerState.MasterProxyServer = "localhost";
  EXPECT_EQ(Serve(unknown).reply, unknown_sent);
  const int64_t relayed = direct.size() + to_master.size() + 2 * unknown_sent.size();
  ExpectCounters(4, relayed, relayed);
}

// The body goes upstream whole, in as many pieces as it comes, and nothing
// after it: the request pipelined behind it never reaches the server.
TEST_F(RequestHandlerTest, BodyPassesWholeAndNothingAfterIt) {
  constexpr size_t kBody = 300000;
  std::string body(kBody, '\0');
  for (size_t i = 0; i < kBody; ++i) body[i] = static_cast<char>(i * 31 / 7);
  std::string origin_body;
  TestOrigin origin([&](int fd, const std::string& request) {
    // The body that came with the header block, then the rest: the proxy
    // sends no more, and keeps its side open for the answer.
    origin_body = request.substr(HeaderBlockEnd(request));
    char buffer[65536];
    while (origin_body.size() < kBody) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      origin_body.append(buffer, static_cast<size_t>(n));
    }
    origin_body += ReadUntilClose(fd, 500);  // anything more would be the next request
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ServerState.BaseSocketIdle = 20000;
  const std::string head = "POST http://127.0.0.1:" + std::to_string(origin.port()) +
                           "/form HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) +
                           "\r\n\r\n";
  const std::string next =
      "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/second HTTP/1.1\r\n\r\n";
  const Served served = Serve(head + body + next);
  EXPECT_EQ(served.reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(origin_body.size(), kBody);
  EXPECT_TRUE(origin_body == body) << "the body arrived changed";
  EXPECT_EQ(origin.connections(), 1);
  const std::vector<TClientItem> rows = ClientTableSnapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Received, head.size() + kBody);
}

TEST_F(RequestHandlerTest, UnreachableUpstreamGetsThePageAndIsCountedOnly) {
  const int closed_port = test::FreePort();  // nothing listens there
  const struct {
    const char* why;
    std::string request;
    std::string page;
  } kCases[] = {
      {"refused", test::ProxyRequest("GET", closed_port, "/x?a=<b>"),
       Page(UnreachableMessage("127.0.0.1", closed_port, "/x?a=<b>"))},
      {"no path, so no host", "GET http://host HTTP/1.0\r\n\r\n",
       Page(UnreachableMessage("", 80, "host"))},
      {"not an IPv4 address in strict form",
       "GET http://127.1:" + std::to_string(closed_port) + "/ HTTP/1.0\r\n\r\n",
       Page(UnreachableMessage("127.1", closed_port, "/"))},
  };
  int32_t count = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Serve(c.request).reply, c.page);
    ExpectCounters(++count, 0, 0);
    EXPECT_EQ(CountClients(), 0);
  }

  // Master mode names the requested page and the master proxy.
  ServerState.ProxyMode = 2;
  ServerState.MasterProxyServer = "127.0.0.1";
  ServerState.MasterProxyPort = closed_port;
  const Served served = Serve("GET http://somehost:8080/a HTTP/1.0\r\n\r\n");
  EXPECT_EQ(served.reply, Page(UnreachableMessage("somehost", 8080, "/a")));
  EXPECT_NE(served.reply.find("127.0.0.1:" + std::to_string(closed_port) + "."), std::string::npos);
  ExpectCounters(++count, 0, 0);
}

TEST_F(RequestHandlerTest, NothingReceivedGetsThePageAfterTheTimeOut) {
  ServerState.BaseSocketIdle = 300;
  ServerState.ThreadSocketIdle = 100;
  ServerState.ActiveThreads = 2;  // 2 x 100 + 300 = 500 ms
  // Closes at once without a byte.
  TestOrigin closing(TestOrigin::Fixed(""));
  std::string request = test::ProxyRequest("GET", closing.port(), "/");
  EXPECT_EQ(Serve(request).reply, Page(UnreachableMessage("127.0.0.1", closing.port(), "/")));
  // Keeps the connection open without a byte: the time-out ends the wait.
  TestOrigin silent([](int fd, const std::string&) { HoldUntilPeerCloses(fd); });
  request = test::ProxyRequest("GET", silent.port(), "/");
  const Served served = Serve(request);
  EXPECT_EQ(served.reply, Page(UnreachableMessage("127.0.0.1", silent.port(), "/")));
  EXPECT_GE(served.ms, 450);
  ExpectCounters(2, 0, 0);
  EXPECT_EQ(CountClients(), 0);
}

// An origin that keeps its connection open after the answer: a framed
// answer ends at its last byte, an unframed one after the time-out.
TEST_F(RequestHandlerTest, PersistentOriginEndsTheAnswerWhereItEnds) {
  const struct {
    const char* why;
    std::string answer;
    bool framed;
  } kCases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       true},
      {"neither", "HTTP/1.1 200 OK\r\n\r\nhello", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ServerState.BaseSocketIdle = c.framed ? 60000 : 400;
    ServerState.ThreadSocketIdle = 0;
    ResetCounters();
    TestOrigin keep_alive([&c](int fd, const std::string&) {
      SendAll(fd, c.answer);
      HoldUntilPeerCloses(fd);
    });
    const Served served = Serve(test::ProxyRequest("GET", keep_alive.port(), "/"));
    EXPECT_EQ(served.reply, c.answer);
    if (c.framed) {
      EXPECT_LT(served.ms, 30000) << "waited for the server's close";
    } else {
      EXPECT_GE(served.ms, 350);
    }
    ExpectCounters(1, c.answer.size(), c.answer.size());
  }
}

// A client that goes away does not stop an answer that the cache may
// still keep: it is fetched whole, counted, recorded and stored. One that
// nobody will keep (too long to store here) is not pulled on for nobody.
// Regression: an endless answer was pulled at full speed until the silence
// time-out, after its client had gone.
TEST_F(RequestHandlerTest, ClientThatLeavesStopsOnlyWhatTheCacheWillNotKeep) {
  for (const bool storable : {true, false}) {
    SCOPED_TRACE(storable ? "storable" : "too long to store");
    ResetCounters();
    ClearClientTable();
    const test::TempCacheDir cache;
    ServerState.MaxSaveSize = storable ? 1000000 : 100000;
    const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(300000, 'q');
    std::atomic<bool> origin_done{false};
    TestOrigin origin([&](int fd, const std::string&) {
      // Slowly enough for the proxy to find its client gone on the way.
      for (size_t sent = 0; sent < answer.size(); sent += 20000) {
        if (!SendAll(fd, std::string_view(answer).substr(sent, 20000))) break;
        ::usleep(2000);
      }
      origin_done = true;
    });
    const std::string request = test::ProxyRequest("GET", origin.port(), "/big");
    const Served served = Serve(request, "127.0.0.9", /*client_gone=*/true);
    EXPECT_FALSE(served.threw);
    if (storable) {
      ExpectCounters(1, answer.size(), answer.size());
      ASSERT_EQ(ClientTableSnapshot().size(), 1u);
      EXPECT_EQ(ClientTableSnapshot()[0].Sent, answer.size());
      EXPECT_EQ(cache.Names().size(), 1u);
    } else {
      EXPECT_LT(ServerState.ExternalBytes.load(), static_cast<int64_t>(answer.size()));
      EXPECT_EQ(cache.Names().size(), 0u);
    }
  }
}

// Chunks that more follow at once may be held back to go out together; the
// last one before the server pauses must not be, whether the answer is
// kept (copied through the relay's buffer) or passed through a pipe. The
// pause comes right after three full chunks. A held-back chunk is let go
// by the kernel only after 200 ms, so the client's wait for the answer so
// far tells: the shortest of five waits stays far below that unless the
// proxy held the chunk (one slow wait may be the machine's doing).
TEST_F(RequestHandlerTest, AnswerSoFarReachesTheClientWhileTheServerPauses) {
  const std::string status = "HTTP/1.0 200 OK\r\n\r\n";
  const std::string first = status + std::string(3 * kRelayBufferSize - status.size(), 'f');
  const std::string rest(7000, 'r');
  for (const int32_t max_save_size : {1000000, 1000}) {
    ServerState.MaxSaveSize = max_save_size;
    const bool storable = max_save_size > static_cast<int32_t>((first + rest).size());
    long long shortest_wait_ms = LLONG_MAX;
    for (int round = 0; round < 5; ++round) {
      const test::TempCacheDir cache;
      std::atomic<long long> first_sent_ms{0};
      std::atomic<bool> client_has_first{false};
      TestOrigin origin([&](int fd, const std::string&) {
        SendAll(fd, first);
        first_sent_ms = test::NowMs();
        test::WaitUntil([&] { return client_has_first.load(); }, 10000);
        SendAll(fd, rest);
      });
      const int client_fd = ConnectFrom(listen_port_);
      ASSERT_GE(client_fd, 0);
      const int server_fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(server_fd, 0);
      SendAll(client_fd, test::ProxyRequest("GET", origin.port(), "/paused"));
      std::thread handler([&] {
        TServerClientWinSocket connection(server_fd);
        TWinSocketStream stream(&connection, 20000);
        HandleRequest(stream, "127.0.0.1");
        connection.CloseConnection();
      });
      std::string received;
      char chunk[65536];
      while (received.size() < first.size()) {
        pollfd entry{client_fd, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(client_fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<size_t>(n));
      }
      EXPECT_EQ(received, first);
      shortest_wait_ms = std::min(shortest_wait_ms, test::NowMs() - first_sent_ms.load());
      client_has_first = true;
      received += ReadUntilClose(client_fd, 20000);
      ::close(client_fd);
      handler.join();
      EXPECT_EQ(received, first + rest);
      EXPECT_EQ(cache.Names().size(), storable ? 1u : 0u) << "MaxSaveSize " << max_save_size;
    }
    EXPECT_LT(shortest_wait_ms, 150)
        << "the answer so far was held back, MaxSaveSize " << max_save_size;
  }
}

TEST(UpstreamTimeoutTest, SignedThirtyTwoBitArithmetic) {
  const struct {
    int32_t active, per_thread, base, timeout;
  } kCases[] = {
      {1, 1000, 15000, 16000},
      {10, 1000, 15000, 25000},
      {0, 1000, 15000, 15000},
      {3, -1000, 1000, -2000},
      {2, 1 << 30, 0, INT32_MIN},               // 2^31 wraps
      {3, 1000000000, 1000000000, -294967296},  // 4e9 - 2^32
      {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(UpstreamTimeout(c.active, c.per_thread, c.base), c.timeout)
        << c.active << " x " << c.per_thread << " + " << c.base;
  }
}

TEST(AnswerBufferTest, KeepsBytesOnlyWhileTheAnswerCanBeStored) {
  AnswerBuffer get(true, 10);
  get.Add("abcd");
  get.Add("efghi");
  EXPECT_TRUE(get.kept());
  EXPECT_EQ(get.bytes(), "abcdefghi");  // 9 < 10: still storable
  get.Add("j");                         // reaches MaxSaveSize
  EXPECT_FALSE(get.kept());
  EXPECT_EQ(get.bytes().capacity() <= 15, true);  // the memory went back
  get.Add(std::string(100000, 'z'));
  EXPECT_EQ(get.length(), 100010);
  EXPECT_TRUE(get.bytes().empty());

  AnswerBuffer post(false, 1000000);
  post.Add("abc");
  EXPECT_FALSE(post.kept());
  EXPECT_EQ(post.length(), 3);
  EXPECT_TRUE(post.bytes().empty());

  AnswerBuffer never(true, 0);  // a window that nothing fits
  never.Add("a");
  EXPECT_FALSE(never.kept());
}

// Room is made for what the answer says it holds, but only inside the
// window: a length an origin merely claims costs no memory.
TEST(AnswerBufferTest, MakesRoomOnlyForAnAnswerThatCanBeStored) {
  AnswerBuffer claimed(true, 1000);
  claimed.Expect(int64_t{1} << 40);
  claimed.Expect(1000);
  EXPECT_LT(claimed.bytes().capacity(), 1000u);

  AnswerBuffer sized(true, 1000);
  sized.Expect(600);
  EXPECT_GE(sized.bytes().capacity(), 600u);
  sized.Add("abc");
  EXPECT_EQ(sized.bytes(), "abc");
  EXPECT_EQ(sized.length(), 3);

  AnswerBuffer post(false, 1000);
  post.Expect(600);
  EXPECT_LT(post.bytes().capacity(), 600u);
}

}  // namespace
}  // namespace zelt
