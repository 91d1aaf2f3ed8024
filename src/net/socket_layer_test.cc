#include "net/socket_layer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "net/splice_relay.h"
#include "support/loopback.h"
#include "support/zelt_process.h"

namespace zelt {
namespace {

// Whether thread `tid` of this process is asleep (state S in its stat).
bool ThreadSleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t end_of_name = text.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < text.size() &&
         text[end_of_name + 2] == 'S';
}

TEST(SocketLayerTest, WaitAndReadTimes) {
  test::TcpPair pair;
  TServerClientWinSocket connection(pair.inner);
  TWinSocketStream stream(&connection, 20000);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stream.WaitReadable(0));  // returns at once
  EXPECT_FALSE(stream.WaitReadable(-5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  ASSERT_EQ(::send(pair.outer, "hello", 5, 0), 5);
  EXPECT_TRUE(stream.WaitReadable(1000));
  char buffer[3];
  EXPECT_EQ(stream.ReadSome(buffer, 3), 3);  // never more than asked
  EXPECT_EQ(std::string(buffer, 3), "hel");
  EXPECT_EQ(stream.ReadSome(buffer, 3), 2);  // returns what is there

  // A peer that has closed reads as 0 at once, not after the time-out.
  ::close(pair.outer);
  pair.outer = -1;
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stream.WaitReadable(10000));
  EXPECT_EQ(stream.ReadSome(buffer, 3), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(connection.PeerAddress(), "127.0.0.1");
  connection.CloseConnection();
  connection.CloseConnection();  // twice is harmless
  EXPECT_EQ(connection.PeerAddress(), "");
  EXPECT_THROW(stream.ReadSome(buffer, 3), SocketError);
}

TEST(SocketLayerTest, ReadTimesOutWithZero) {
  test::TcpPair pair;
  TServerClientWinSocket connection(pair.inner);
  TWinSocketStream stream(&connection, 100);
  char buffer[16];
  EXPECT_EQ(stream.ReadSome(buffer, sizeof buffer), 0);
}

TEST(SocketLayerTest, WriteToAVanishedPeerRaisesWithoutSigpipe) {
  test::TcpPair pair;
  TServerClientWinSocket connection(pair.inner);
  TWinSocketStream stream(&connection, 2000);
  // A reset by the peer: the next sends fail with EPIPE or ECONNRESET.
  linger hard{1, 0};
  ::setsockopt(pair.outer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(pair.outer);
  pair.outer = -1;
  const std::string block(65536, 'x');
  bool raised = false;
  for (int i = 0; i < 50 && !raised; ++i) {
    try {
      stream.WriteBlock(block.data(), static_cast<int>(block.size()));
    } catch (const SocketError& e) {
      raised = true;
      EXPECT_EQ(std::string(e.what()).rfind("Write error ", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(raised);  // and the process is still alive: no SIGPIPE
}

TEST(SocketLayerTest, ConnectUpstreamFailures) {
  const struct {
    const char* address;
    const char* host;
    const char* message_start;
  } kCases[] = {
      {"", "", "No address specified"},
      // Addresses are read strictly: other spellings of 127.0.0.1 name nothing.
      {"127.1", "", "Windows socket error: "},
      {"2130706433", "", "Windows socket error: "},
      {"999.1.1.1", "", "Windows socket error: "},
      {"", "no-such-host.invalid", "Windows socket error: "},
  };
  for (const auto& c : kCases) {
    TClientSocket upstream;
    upstream.Address = c.address;
    upstream.Host = c.host;
    upstream.Port = 80;
    try {
      upstream.ConnectUpstream();
      ADD_FAILURE() << "connected to '" << c.address << c.host << "'";
    } catch (const SocketError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
    EXPECT_FALSE(upstream.IsOpen());
  }
}

TEST(SocketLayerTest, ConnectUpstreamRefusedAndAccepted) {
  test::TcpPair pair;  // holds a port that is listening
  TClientSocket upstream;
  upstream.Address = "127.0.0.1";
  upstream.Port = pair.port + 65536;  // the port is used modulo 65536
  upstream.ConnectUpstream();
  EXPECT_TRUE(upstream.IsOpen());
  EXPECT_EQ(upstream.PeerAddress(), "127.0.0.1");

  TClientSocket refused;
  refused.Address = "127.0.0.1";
  ::close(pair.listener);
  pair.listener = ::socket(AF_INET, SOCK_STREAM, 0);  // keeps the destructor happy
  refused.Port = pair.port;
  try {
    refused.ConnectUpstream();
    FAIL() << "nothing listens there any more";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.what(), "Windows socket error: Connection refused (111), on API 'connect'");
  }
}

// Closing must never reset the connection under the reply, which a slow
// client reads only after the proxy is done with it: not while the client
// still sends (the rest of a long request, a body), not when its request
// was read whole and the socket is closed at once, and not when a client
// said to have sent everything sends more after all.
TEST(SocketLayerTest, CloseAfterReplyDoesNotResetTheClient) {
  struct Case {
    const char* name;
    bool whole_request;     // ExpectNothingMore before the close
    size_t unread_before;   // bytes sent with the request and left unread
    size_t sent_meanwhile;  // bytes the client goes on sending
  };
  const Case cases[] = {
      {"more request bytes in flight", false, 0, 60 * 1024},
      {"request read whole", true, 0, 0},
      {"read whole, yet bytes left unread", true, 20000, 0},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 10; ++round) {
      test::TcpPair pair;
      const std::string request = "GET / HTTP/1.0\r\n\r\n" + std::string(c.unread_before, 'u');
      ASSERT_EQ(::send(pair.outer, request.data(), request.size(), 0),
                static_cast<ssize_t>(request.size()));
      const std::string extra(c.sent_meanwhile, 'r');
      std::thread sender([&] {
        if (!extra.empty()) ::send(pair.outer, extra.data(), extra.size(), MSG_NOSIGNAL);
      });
      const std::string reply(200 * 1024, 'a');
      {
        TServerClientWinSocket connection(pair.inner);
        TWinSocketStream stream(&connection, 20000);
        char buffer[18];
        ASSERT_EQ(stream.ReadSome(buffer, sizeof buffer), 18);
        if (c.whole_request) connection.ExpectNothingMore();
        stream.WriteBlock(reply.data(), static_cast<int>(reply.size()));
        std::thread closer([&] { connection.CloseConnection(); });
        std::string received;
        char chunk[65536];
        ssize_t n;
        while ((n = ::recv(pair.outer, chunk, sizeof chunk, 0)) > 0) {
          received.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(n, 0) << c.name << ", round " << round << ": " << std::strerror(errno);
        sender.join();
        ::close(pair.outer);  // as a browser does once the answer has ended
        pair.outer = -1;
        closer.join();
        ASSERT_EQ(received.size(), reply.size()) << c.name << ", round " << round;
      }
    }
  }
}

// A wait holds its descriptor until it returns: a close from another
// thread waits for it, so it cannot free the number under the wait (the
// system would hand it to the next socket, and the wait would watch someone
// else's connection). Abort wakes the wait first. Regression: the wait used
// to look the descriptor up under the lock and poll it after letting go.
TEST(SocketLayerTest, WaitHoldsItsDescriptorUntilItReturns) {
  for (const bool abort : {false, true}) {
    test::TcpPair pair;
    TServerClientWinSocket connection(pair.inner);
    TWinSocketStream stream(&connection, 20000);
    std::atomic<pid_t> waiter_tid{0}, closer_tid{0};
    std::atomic<bool> waited{false}, closed{false};
    bool readable = false;
    std::thread waiter([&] {
      waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      readable = stream.WaitReadable(30000);
      waited = true;
    });
    ASSERT_TRUE(
        test::WaitUntil([&] { return waiter_tid != 0 && ThreadSleeps(waiter_tid); }, 10000));
    std::thread closer([&] {
      closer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      if (abort) {
        connection.Abort();
      } else {
        connection.CloseConnection();
      }
      closed = true;
    });
    if (abort) {
      // The stop's close wakes the wait at once, a long way from its 30 s.
      EXPECT_TRUE(test::WaitUntil([&] { return waited && closed; }, 10000));
    } else {
      ASSERT_TRUE(test::WaitUntil(
          [&] { return closed || (closer_tid != 0 && ThreadSleeps(closer_tid)); }, 10000));
      EXPECT_FALSE(closed.load()) << "the close freed the descriptor under the wait";
      ASSERT_EQ(::send(pair.outer, "x", 1, MSG_NOSIGNAL), 1);  // the wait ends with data
    }
    waiter.join();
    closer.join();
    EXPECT_TRUE(readable);
    EXPECT_FALSE(connection.IsOpen());
  }
}

// PassSome over loopback: no chunk beyond the capacity, and every byte
// counted reaches the browser whole and in order, over several batches too,
// however the answer ends; what a departed browser did not take shows as
// undelivered.
TEST(SocketLayerTest, PassSomeMovesChunksFromSocketToSocket) {
  enum class End { kClose, kReset, kSilence };
  const struct {
    const char* name;
    size_t answer;
    End end;
    bool browser_gone;
  } cases[] = {
      {"answer in chunks", 25000, End::kClose, false},
      {"answer of many batches", 300000, End::kClose, false},
      {"server resets after its answer", 40000, End::kReset, false},
      {"browser gone", 25000, End::kClose, true},
      {"silent server", 0, End::kSilence, false},
  };
  for (const auto& c : cases) {
    test::TcpPair upstream, browser;
    std::string answer(c.answer, '\0');
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(i * 31 + i / 251);
    if (c.browser_gone) {
      const linger reset{1, 0};
      ::setsockopt(browser.outer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(browser.outer);
      browser.outer = -1;
      ::usleep(20000);  // the reset reaches the proxy's side
    }
    std::thread server([&] {
      for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(upstream.outer, answer.data() + sent, answer.size() - sent, 0);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
      if (c.end == End::kClose) ::shutdown(upstream.outer, SHUT_WR);
      if (c.end == End::kReset) {
        const linger reset{1, 0};
        ::setsockopt(upstream.outer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(upstream.outer);
        upstream.outer = -1;
      }
    });
    std::string received;
    std::thread reader([&] {
      char chunk[65536];
      for (ssize_t n;
           browser.outer >= 0 && (n = ::recv(browser.outer, chunk, sizeof chunk, 0)) > 0;) {
        received.append(chunk, static_cast<size_t>(n));
      }
    });
    // The reset comes before the proxy reads a byte: all the answer is read
    // and collected (whole chunks) before the read fails.
    if (c.end == End::kReset) server.join();
    SocketConnection from(upstream.inner), to(browser.inner);
    TWinSocketStream in(&from, 300), out(&to, 2000);
    KernelPipe pipe;
    size_t moved = 0;
    int undelivered = 0;
    bool failed = false;
    for (int calls = 0; calls < 1000; ++calls) {
      bool delivered = false;
      int n = 0;
      try {
        n = PassSome(in, out, 10000, pipe, &delivered);
      } catch (const Error&) {
        failed = true;
        break;
      }
      ASSERT_GE(n, 0) << c.name;
      ASSERT_LE(n, 10000) << c.name;
      if (n == 0) break;
      moved += static_cast<size_t>(n);
      if (!delivered) ++undelivered;
    }
    if (server.joinable()) server.join();
    to.CloseConnection();
    reader.join();
    EXPECT_EQ(failed, c.end == End::kReset) << c.name;
    EXPECT_EQ(moved, c.answer) << c.name;
    if (c.browser_gone) {
      EXPECT_GT(undelivered, 0) << c.name;
    } else {
      EXPECT_EQ(undelivered, 0) << c.name;
      EXPECT_EQ(received.size(), answer.size()) << c.name;
      EXPECT_TRUE(received == answer) << c.name << ": bytes changed or out of order";
    }
  }
}

}  // namespace
}  // namespace zelt
