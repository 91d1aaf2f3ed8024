// Faults around the real program's answers: origins that die in the middle
// of an answer, clients that leave in the middle of one, a request with
// more bytes behind it than the proxy reads, and one cached page that is
// stored, expired and read by a hundred clients at once. After each the
// proxy is alive, holds no more threads or descriptors than at rest, and
// its counters say what was relayed.
//
// Short in CTest; ZELT_RELIABILITY=long runs them at full size.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/reliability.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

// Closes with a reset (RST) instead of an orderly end (FIN).
void Reset(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// After a run that started many client threads at once: up to ten are
// kept, so the threads settle at no more than `rest_one_kept.threads` + 9;
// the descriptors at those of the rest. The closer (the thread that drains
// client connections after their answer, with its epoll descriptor) starts
// with the listener and so is part of the rest: started late, by the first
// client still open at the close, it showed here as a thread and a
// descriptor too many.
void ExpectBackAtRest(const ZeltProcess& zelt, const ProcessRest& rest_one_kept,
                      const char* figure) {
  const long long start = NowMs();
  const bool threads =
      WaitUntil([&] { return zelt.ThreadCount() <= rest_one_kept.threads + 9; }, 35000);
  const bool fds = WaitUntil([&] { return ReadUsage(zelt.pid()).fds == rest_one_kept.fds; }, 10000);
  RecordFigure(figure, static_cast<double>(NowMs() - start) / 1000, "s", "threads and fds at rest");
  EXPECT_TRUE(threads) << zelt.ThreadCount() << " threads; at rest with one kept "
                       << rest_one_kept.threads;
  EXPECT_TRUE(fds) << ReadUsage(zelt.pid()).fds << " descriptors; at rest " << rest_one_kept.fds;
}

// Runs `body(i)` for i in [0, count) on `parallel` threads.
template <typename Body>
void RunParallel(int count, int parallel, Body body) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < count;) body(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

constexpr char kAdminSection[] = "[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n";

TEST(FaultTest, OriginsDyingInTheMiddleOfAnswers) {
  const int kills = Scaled(30, 100);
  // Each origin sends the head and part of a 64 KiB body, then dies: half
  // of them with an orderly close, half with a reset, as a killed process's
  // sockets end depending on what was still unread.
  constexpr size_t kBody = 64 * 1024;
  TestOrigin origin([](int fd, const std::string& request) {
    const size_t at = request.find("/cut/");
    const size_t cut = std::stoul(request.substr(at + 5));
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    SendAll(fd, head + std::string(cut, 'c'));
    if (request.find("/reset/") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the bytes reach the proxy
      // The close that follows the handler then resets the connection.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
  });
  ProxyUnderTest proxy(
      std::string("[General]\nClearTimer=0\nBaseSocketIdle=2000\n") + kAdminSection, "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};
  ASSERT_EQ(admin.Counters(), (std::vector<std::string>{"0", "0", "0"}));
  const ProcessRest rest = SettledRest(proxy.process(), proxy.port());

  std::atomic<long long> received{0};
  std::atomic<int> short_answers{0};
  std::mt19937 random(7);
  std::vector<size_t> cuts(static_cast<size_t>(kills));
  for (size_t& cut : cuts) cut = random() % kBody;
  RunParallel(kills, 10, [&](int i) {
    const std::string way = i % 2 ? "/reset/" : "/fin/";
    const std::string answer = proxy.Exchange(ProxyRequest(
        "GET", origin.port(), way + "cut/" + std::to_string(cuts[static_cast<size_t>(i)])));
    received += static_cast<long long>(answer.size());
    // An orderly end brings every byte sent; a reset may lose the last.
    const size_t head = std::string("HTTP/1.0 200 OK\r\nContent-Length: 65536\r\n\r\n").size();
    if (i % 2 == 0 && answer.size() != head + cuts[static_cast<size_t>(i)]) {
      ++short_answers;
    }
  });
  RecordFigure("origin_killed.answers_cut", kills, "", "100");
  EXPECT_EQ(short_answers, 0);
  EXPECT_TRUE(proxy.process().Running());
  // Every request counted; both byte counters hold exactly what reached the
  // clients (none of them left early).
  const std::string bytes = std::to_string(received.load());
  EXPECT_EQ(admin.Counters(), (std::vector<std::string>{std::to_string(kills), bytes, bytes}));
  ExpectBackAtRest(proxy.process(), rest, "origin_killed.back_at_rest");
  EXPECT_EQ(proxy.process().Stderr(), "");
}

TEST(FaultTest, ClientsLeavingInTheMiddleOfAnswers) {
  const int clients = Scaled(100, 1000);
  // 512 KiB: far more than the socket buffers take, so the proxy is still
  // writing when the client goes.
  constexpr size_t kAnswer = 512 * 1024;
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(kAnswer - 19, 'a');
  TestOrigin origin(TestOrigin::Fixed(answer));
  ProxyUnderTest proxy(std::string("[General]\nClearTimer=0\n") + kAdminSection);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};
  const ProcessRest rest = SettledRest(proxy.process(), proxy.port());

  std::atomic<int> started{0};
  RunParallel(clients, 20, [&](int i) {
    const int fd = ConnectFrom(proxy.port(), "127.0.6." + std::to_string(1 + i % 2));
    if (fd < 0) return;
    SendAll(fd, ProxyRequest("GET", origin.port(), "/leave"));
    char first[4096];
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20000) == 1 && ::recv(fd, first, sizeof first, 0) > 0) ++started;
    if (i % 2) {
      Reset(fd);
    } else {
      // Orderly: the end of our side first, then the close.
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  });
  EXPECT_EQ(started, clients);
  // The relay goes on to the end of each answer whether or not the client
  // is still there: every answer counted whole, and recorded for its client.
  const auto all = static_cast<long long>(clients) * static_cast<long long>(kAnswer);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return admin.Counters() == std::vector<std::string>{std::to_string(clients),
                                                            std::to_string(all),
                                                            std::to_string(all)};
      },
      30000))
      << ::testing::PrintToString(admin.Counters());
  // A relay records its client's traffic just after its last chunk is
  // counted: the records are read once they have caught up (or 10 s on).
  std::vector<ClientRow> rows;
  long long recorded = 0;
  WaitUntil(
      [&] {
        rows = ClientRows(admin.ClientPage());
        recorded = 0;
        for (const ClientRow& row : rows) recorded += std::stoll(row.sent);
        return rows.size() == 2u && recorded == all;
      },
      10000);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(recorded, all);
  RecordFigure("clients_leaving.clients", clients, "", "1000, half closing, half resetting");
  EXPECT_TRUE(proxy.process().Running());
  ExpectBackAtRest(proxy.process(), rest, "clients_leaving.back_at_rest");
  EXPECT_EQ(proxy.process().Stderr(), "");
}

TEST(FaultTest, RequestFollowedBySixtyKilobytesInTheSameWriteGetsTheWholeAnswer) {
  const int rounds = Scaled(20, 100);
  // Larger than the socket buffers: the proxy is still sending when it
  // closes on the unread 50 KiB it never looked at.
  const std::string answer =
      "HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'w');
  TestOrigin origin(TestOrigin::Fixed(answer));
  ProxyUnderTest proxy("[General]\nClearTimer=0\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  int whole = 0;
  for (int i = 0; i < rounds; ++i) {
    const int fd = ConnectFrom(proxy.port());
    ASSERT_GE(fd, 0);
    // One send: the request and 60 KiB more (a pipelined request, a body
    // nobody announced, garbage).
    const std::string request =
        ProxyRequest("GET", origin.port(), "/w" + std::to_string(i)) + std::string(60 * 1024, 'x');
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    whole += ReadUntilClose(fd) == answer;
    ::close(fd);
  }
  RecordFigure("request_plus_60k.whole_answers", whole, std::string("of ") + std::to_string(rounds),
               "100 of 100");
  EXPECT_EQ(whole, rounds);
}

TEST(FaultTest, OnePageStoredExpiredAndReadByAHundredClientsIsAlwaysWhole) {
  const int seconds = Scaled(6, 30);
  // Two versions of the page, alike in length: a mixture of the two, or a
  // cut, would show.
  constexpr size_t kBody = 200000;
  std::atomic<int> served{0};
  const std::string version[2] = {
      "HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(kBody, 'A'),
      "HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(kBody, 'B')};
  TestOrigin origin([&](int fd, const std::string&) { SendAll(fd, version[served++ % 2]); });
  // Every page expires at each 100 ms tick, so the key is stored again and
  // again while it is read: writers (misses that store) and readers (hits)
  // of one key at once.
  ProxyUnderTest proxy("[General]\nClearTimer=100\n", "Caching=1\nMaxSaveAge=00:00:00\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string request = ProxyRequest("GET", origin.port(), "/one-key");

  std::atomic<long> answers{0}, torn{0}, unconnected{0}, unanswered{0};
  std::mutex first_torn_mu;
  std::string first_torn;
  const long long end = NowMs() + seconds * 1000LL;
  RunParallel(100, 100, [&](int i) {
    const std::string source = "127.0.7." + std::to_string(1 + i % 2);
    while (NowMs() < end) {
      const int fd = ConnectFrom(proxy.port(), source);
      if (fd < 0) {
        ++unconnected;
        continue;
      }
      SendAll(fd, request);
      const long long start = NowMs();
      const std::string answer = ReadUntilClose(fd, 20000);
      ::close(fd);
      ++answers;
      // A connection whose handshake the kernel dropped (a full accept
      // queue) never reaches the proxy: silence for the whole wait is
      // that, counted apart, not a page; an empty page comes back at once.
      if (answer.empty() && NowMs() - start >= 20000) {
        ++unanswered;
        continue;
      }
      if (answer != version[0] && answer != version[1]) {
        if (++torn == 1) {
          std::lock_guard<std::mutex> lock(first_torn_mu);
          first_torn = answer.substr(0, 200) + "... (" + std::to_string(answer.size()) + " bytes)";
        }
      }
    }
  });
  const int stores = served.load();
  const long hits = answers.load() - unanswered.load() - stores;
  RecordFigure("one_key.fetched_and_stored", stores, "", "-");
  RecordFigure("one_key.served_from_the_cache", static_cast<double>(hits), "", "-");
  RecordFigure("one_key.answers_not_one_whole_page", static_cast<double>(torn), "", "0");
  RecordFigure("one_key.connections_refused", static_cast<double>(unconnected), "", "-");
  RecordFigure("one_key.connections_lost_in_the_backlog", static_cast<double>(unanswered), "", "-");
  EXPECT_EQ(torn, 0) << first_torn;
  EXPECT_GT(stores, 2);  // the key was written more than once
  EXPECT_GT(hits, 2);    // and read from the cache in between
  EXPECT_TRUE(proxy.process().Running());
  EXPECT_EQ(proxy.process().Stderr(), "");
}

}  // namespace
}  // namespace zelt::test
