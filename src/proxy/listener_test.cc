#include "proxy/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/server_state.h"
#include "support/wait.h"

namespace zelt {
namespace {

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A deadline for a fault, not a measure of speed.
constexpr int kDeadlineMs = 15000;

template <typename Condition>
bool Eventually(Condition condition) {
  return test::WaitUntil(condition, kDeadlineMs);
}

// True when the peer closes `fd` within `timeout_ms`, reading nothing.
bool ClosedByPeer(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, timeout_ms) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// The listener's waits shortened, so that a test sees a thread beyond the
// kept ones leave, or a silent client dropped, without waiting seconds: the
// waits themselves are the kernel's (a socket time-out, a poll), so the
// test sets their length rather than a clock.
constexpr int kTestLingerMs = 100;
constexpr int kTestRequestWaitMs = 500;

class ListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetCounters();
    server_.Port = 0;
    server_.LingerMs = kTestLingerMs;
    server_.RequestWaitMs = kTestRequestWaitMs;
    server_.Activate();
    port_ = server_.BoundPort();
  }
  TServerSocket server_;
  int port_ = 0;
};

TEST_F(ListenerTest, KeepsTenThreadsAfterTwelveConnections) {
  std::vector<int> clients;
  for (int i = 0; i < 12; ++i) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // Every connection has a thread of its own while it is being served.
  ASSERT_TRUE(Eventually([&] { return ServerState.ActiveThreads.load() == 12; }));
  EXPECT_EQ(server_.WorkerCount(), 12);
  EXPECT_EQ(server_.KeptCount(), 10);

  // Clients that close at once: served, closed, and the two extra threads end.
  for (int fd : clients) ::close(fd);
  ASSERT_TRUE(Eventually(
      [&] { return ServerState.ActiveThreads.load() == 0 && server_.WorkerCount() == 10; }));
  EXPECT_EQ(server_.KeptCount(), 10);

  // The kept threads serve the next connections without new ones.
  for (int round = 0; round < 3; ++round) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_TRUE(Eventually([&] { return ServerState.ActiveThreads.load() == 0; }));
  EXPECT_EQ(server_.WorkerCount(), 10);
}

TEST_F(ListenerTest, SilentClientIsDroppedAfterTheRequestWait) {
  // Browsers get ten seconds to send their request, and no more.
  EXPECT_EQ(TServerSocket().RequestWaitMs, 10000);

  const auto start = std::chrono::steady_clock::now();
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Eventually([&] { return ServerState.ActiveThreads.load() == 1; }));
  EXPECT_TRUE(ClosedByPeer(fd, kDeadlineMs));
  // The wait began after the connection was made: anything shorter is a
  // client dropped early.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kTestRequestWaitMs));
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return ServerState.ActiveThreads.load() == 0; }));
}

TEST_F(ListenerTest, DeactivateEndsEveryThreadAndConnection) {
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(Connect(port_));
  ASSERT_TRUE(Eventually([&] { return ServerState.ActiveThreads.load() == 4; }));
  server_.Deactivate();
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.WorkerCount(), 0);
  EXPECT_EQ(ServerState.ActiveThreads.load(), 0);
  for (int fd : clients) {
    EXPECT_TRUE(ClosedByPeer(fd, 5000));
    ::close(fd);
  }
  EXPECT_LT(Connect(port_), 0);  // nothing listens any more
}

// Shutdown must find every thread wherever it is: kept threads waiting in
// accept, busy ones, new ones being started, the accept thread waiting for
// the kept threads to be busy. Each round stops the listener at another
// moment of a burst; a thread that is not woken hangs the round.
TEST(ListenerShutdownTest, StopsInTheMiddleOfBurstsWithoutHanging) {
  ResetCounters();
  for (int round = 0; round < 40; ++round) {
    TServerSocket server;
    server.Port = 0;
    server.Activate();
    const int port = server.BoundPort();
    std::vector<int> silent;
    for (int i = 0; i < round % 14; ++i) silent.push_back(Connect(port));
    std::atomic<bool> stop{false};
    std::thread burst([&] {
      for (int i = 0; i < 200 && !stop; ++i) {
        const int fd = Connect(port);
        if (fd < 0) break;  // the listener is gone
        ::close(fd);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    server.Deactivate();
    stop = true;
    burst.join();
    EXPECT_EQ(server.WorkerCount(), 0) << "round " << round;
    for (int fd : silent) {
      if (fd >= 0) ::close(fd);
    }
  }
  EXPECT_EQ(ServerState.ActiveThreads.load(), 0);
}

TEST(ListenerActivateTest, TakenPortRaisesTheBindError) {
  TServerSocket first;
  first.Port = 0;
  first.Activate();
  TServerSocket second;
  second.Port = first.BoundPort();
  try {
    second.Activate();
    FAIL() << "a taken port must not bind";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.what(), "Windows socket error: Address already in use (98), on API 'bind'");
  }
  EXPECT_FALSE(second.Active());
}

}  // namespace
}  // namespace zelt
