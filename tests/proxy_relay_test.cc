// The real program as a proxy: answers relayed byte for byte from origin
// stubs on 127.0.0.1, directly and through a master proxy, the request
// forwarded as the modes require, and the ends of an answer.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

using namespace std::string_literals;

std::string MasterSection(int port) {
  return "[General]\nProxyMode=2\nMasterProxyServer=127.0.0.1\nMasterProxyPort=" +
         std::to_string(port) + "\n";
}

// The byte at offset i of the large answer: every value, NUL included, in a
// pattern that does not repeat with the 10000-byte chunks.
char PatternByte(size_t i) { return static_cast<char>((i * 7 + i / 9973) & 0xFF); }

TEST(ProxyRelayTest, AnswersComeBackByteForByte) {
  const std::string with_nuls =
      "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n"s + std::string("\0a\0\r\n\0\xFF\0z", 9);
  TestOrigin origin(TestOrigin::Fixed(with_nuls));
  ProxyUnderTest proxy;
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  EXPECT_EQ(proxy.Exchange(ProxyRequest("GET", origin.port(), "/nul.bin")), with_nuls);
  // The same through curl as a browser would use it: the body, unchanged.
  const std::string command = "curl -s -x http://127.0.0.1:" + std::to_string(proxy.port()) +
                              " http://127.0.0.1:" + std::to_string(origin.port()) + "/nul.bin";
  EXPECT_EQ(RunCommand(command), std::string("\0a\0\r\n\0\xFF\0z", 9));
}

TEST(ProxyRelayTest, HundredMegabytesPassWithoutBeingKept) {
  constexpr size_t kSize = 100u * 1000 * 1000;
  const std::string header =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
  TestOrigin origin([&header](int fd, const std::string&) {
    if (!SendAll(fd, header)) return;
    std::string block;
    for (size_t sent = 0; sent < kSize; sent += block.size()) {
      block.resize(std::min<size_t>(1 << 20, kSize - sent));
      for (size_t i = 0; i < block.size(); ++i) block[i] = PatternByte(sent + i);
      if (!SendAll(fd, block)) return;
    }
  });
  ProxyUnderTest proxy;
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const long before_kb = proxy.MemoryKb("VmRSS:");
  const std::string answer = proxy.Exchange(ProxyRequest("GET", origin.port(), "/big"));
  ASSERT_EQ(answer.size(), header.size() + kSize);
  ASSERT_EQ(answer.substr(0, header.size()), header);
  size_t first_difference = kSize;
  for (size_t i = 0; i < kSize; ++i) {
    if (answer[header.size() + i] != PatternByte(i)) {
      first_difference = i;
      break;
    }
  }
  EXPECT_EQ(first_difference, kSize);
  // Regression: the whole answer used to be kept in memory until the end.
  // Past MaxSaveSize (1000000) nothing is kept, so the peak stays near the
  // resting size rather than 100 MB above it.
  EXPECT_LT(proxy.MemoryKb("VmHWM:") - before_kb, 32 * 1024);
}

TEST(ProxyRelayTest, DirectModeForwardsTheRewrittenRequestAndMasterModeTheRequestAsRead) {
  TestOrigin echo(TestOrigin::Echo());
  const std::string request = "GET http://127.0.0.1:" + std::to_string(echo.port()) +
                              "/a/b.html?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                              "Proxy-Connection: keep-alive\r\nX-Null: \0\r\n\r\n"s;
  // Both ways the browser's keep-alive gives way to one close.
  const std::string direct =
      "GET /a/b.html?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Null: \0\r\nConnection: close\r\n\r\n"s;
  const std::string to_master = "GET http://127.0.0.1:" + std::to_string(echo.port()) +
                                "/a/b.html?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                "X-Null: \0\r\nConnection: close\r\n\r\n"s;
  {
    ProxyUnderTest proxy;
    ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
    EXPECT_EQ(proxy.Exchange(request), direct);
    EXPECT_EQ(echo.requests().back(), direct);
  }
  {
    // The echo stub stands in for the master proxy; the requested host need
    // not resolve here.
    ProxyUnderTest proxy(MasterSection(echo.port()));
    ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
    EXPECT_EQ(proxy.Exchange(request), to_master);
    EXPECT_EQ(echo.requests().back(), to_master);
    const std::string elsewhere = "GET http://no-such-host.invalid/ HTTP/1.1\r\n\r\n";
    EXPECT_EQ(proxy.Exchange(elsewhere),
              "GET http://no-such-host.invalid/ HTTP/1.1\r\nConnection: close\r\n\r\n");
  }
}

// A long request and one whose header block comes in two pieces with a
// pause reach the master proxy whole; what follows a request's end does not.
TEST(ProxyRelayTest, RequestsReachTheMasterProxyWhole) {
  std::string received;  // all the master proxy got on its one connection
  TestOrigin master([&received](int fd, const std::string& request) {
    received = request + ReadUntilClose(fd, 1000);
    SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ProxyUnderTest proxy(MasterSection(master.port()));
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();

  const std::string head = "POST http://h/ HTTP/1.0\r\nContent-Length: 15000\r\n";
  const std::string body(15000, 'x');
  EXPECT_EQ(proxy.Exchange(head + "\r\n" + body + "GET http://h/next HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(received, head + "Connection: close\r\n\r\n" + body);

  const int fd = ConnectFrom(proxy.port());
  ASSERT_GE(fd, 0);
  const std::string first = "GET http://h/two HTTP/1.0\r\n";
  SendAll(fd, first);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SendAll(fd, "Host: h\r\n\r\n");
  EXPECT_EQ(ReadUntilClose(fd), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ::close(fd);
  EXPECT_EQ(received, first + "Host: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(master.connections(), 2);
}

TEST(ProxyRelayTest, SilenceEndsTheAnswer) {
  // 1 x 100 + 500: the relay gives up 600 ms after the last byte of an
  // answer that does not say where it ends.
  const std::string timing = "[General]\nBaseSocketIdle=500\nThreadSocketIdle=100\n";
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\nhello";
  TestOrigin keep_alive([answer](int fd, const std::string&) {
    SendAll(fd, answer);
    HoldUntilPeerCloses(fd);
  });
  TestOrigin silent([](int fd, const std::string&) { HoldUntilPeerCloses(fd); });
  ProxyUnderTest proxy(timing);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();

  long long start = NowMs();
  EXPECT_EQ(proxy.Exchange(ProxyRequest("GET", keep_alive.port(), "/")), answer);
  EXPECT_GE(NowMs() - start, 550);

  start = NowMs();
  EXPECT_EQ(proxy.Exchange(ProxyRequest("GET", silent.port(), "/quiet")),
            ExpectedErrorReply(
                ExpectedUnreachable("/quiet", "127.0.0.1", silent.port(), kDirectRoute), true));
  EXPECT_GE(NowMs() - start, 550);
}

TEST(ProxyRelayTest, ManyClientsAtOnce) {
  TestOrigin echo(TestOrigin::Echo());
  ProxyUnderTest proxy;
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  std::vector<std::thread> clients;
  std::vector<std::string> answers(40);
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] {
      answers[i] = proxy.Exchange(ProxyRequest("GET", echo.port(), "/c" + std::to_string(i)),
                                  "127.0.1." + std::to_string(i + 1));
    });
  }
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], "GET /c" + std::to_string(i) + " HTTP/1.0\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(proxy.process().Stderr(), "");
}

}  // namespace
}  // namespace zelt::test
