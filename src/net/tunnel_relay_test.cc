#include "net/tunnel_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/zelt_process.h"

namespace zelt {
namespace {

std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::string Pattern(size_t size, int seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * seed + i / 4099);
  return text;
}

// Each side's bytes reach the other whole, and each side's end reaches the
// other as a half-close: the server answers only once the client has said
// all (as a TLS close or an HTTP/1.0 exchange does), and the client sees
// the end of stream after the answer.
TEST(TunnelRelayTest, BytesAndHalfClosesPassBothWays) {
  test::TcpPair browser, server;
  const std::string request = Pattern(700 * 1000, 7);
  const std::string answer = Pattern(3 * 1000 * 1000, 13);
  std::string server_got, browser_got;
  std::thread far_server([&] {
    server_got = ReadToEnd(server.outer);  // to the client's half-close
    test::SendAll(server.outer, answer);
    ::shutdown(server.outer, SHUT_WR);
  });
  std::thread far_browser([&] {
    test::SendAll(browser.outer, request);
    ::shutdown(browser.outer, SHUT_WR);
    browser_got = ReadToEnd(browser.outer);
  });
  SocketConnection client_side(browser.inner), server_side(server.inner);
  TWinSocketStream client(&client_side, 20000), upstream(&server_side, 20000);
  std::atomic<int64_t> metered_up{0}, metered_down{0};
  const TunnelTotals totals =
      RunTunnel(client, upstream, 20000, [&](int64_t from_client, int64_t from_server) {
        metered_up += from_client;
        metered_down += from_server;
      });
  far_server.join();
  far_browser.join();
  EXPECT_EQ(totals.from_client, static_cast<int64_t>(request.size()));
  EXPECT_EQ(totals.from_server, static_cast<int64_t>(answer.size()));
  EXPECT_EQ(metered_up.load(), totals.from_client);
  EXPECT_EQ(metered_down.load(), totals.from_server);
  EXPECT_TRUE(server_got == request) << "the request arrived changed";
  EXPECT_TRUE(browser_got == answer) << "the answer arrived changed";
}

// A tunnel where nothing moves ends after the idle time; one whose client
// connection is aborted (the stop) ends at once, however silent the server.
TEST(TunnelRelayTest, SilenceAndTheStopEndIt) {
  {
    test::TcpPair browser, server;
    SocketConnection client_side(browser.inner), server_side(server.inner);
    TWinSocketStream client(&client_side, 20000), upstream(&server_side, 20000);
    const long long start = test::NowMs();
    const TunnelTotals totals = RunTunnel(client, upstream, 300, {});
    EXPECT_GE(test::NowMs() - start, 250);
    EXPECT_EQ(totals.from_client + totals.from_server, 0);
  }
  {
    test::TcpPair browser, server;
    SocketConnection client_side(browser.inner), server_side(server.inner);
    TWinSocketStream client(&client_side, 20000), upstream(&server_side, 20000);
    std::atomic<bool> ended{false};
    std::thread tunnel([&] {
      RunTunnel(client, upstream, 600000, {});
      ended = true;
    });
    ASSERT_TRUE(test::SendAll(browser.outer, "hello"));
    char got[5];
    ASSERT_EQ(::recv(server.outer, got, sizeof got, MSG_WAITALL), 5);  // the tunnel runs
    client_side.Abort();
    EXPECT_TRUE(test::WaitUntil([&] { return ended.load(); }, 10000));
    tunnel.join();
  }
}

}  // namespace
}  // namespace zelt
