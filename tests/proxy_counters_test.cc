// What every way out of request handling does to the counters and to the
// client records, read as the administrator reads them: from the server
// and client statistics pages.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/proxy_fixture.h"

namespace zelt::test {
namespace {

TEST(ProxyCountersTest, EachWayOutMovesWhatItShould) {
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  TestOrigin fixed(TestOrigin::Fixed(answer));
  TestOrigin empty(TestOrigin::Fixed(""));
  TestOrigin silent([](int fd, const std::string&) { HoldUntilPeerCloses(fd); });
  const int closed_port = FreePort();
  // The silent origin holds every connection open without answering, and the closed port has no
  // listener, so those two rows test a failed connect and a reply that never comes.
  ProxyUnderTest proxy(
      "[General]\nBaseSocketIdle=300\nThreadSocketIdle=0\n"
      "[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\nClose=*&refused.example#\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};

  const std::string get = ProxyRequest("GET", fixed.port(), "/g");
  // The POST carries a three-byte body, so its received figure covers the whole request text, body
  // included.
  const std::string post = "POST http://127.0.0.1:" + std::to_string(fixed.port()) +
                           "/p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc";
  const struct {
    const char* way;
    std::string request, source;
    bool counted;  // RequestCount + 1
    bool relayed;  // bytes counted and recorded for the source
  } kWays[] = {
      {"fewer than 4 bytes", "GE", "127.0.0.7", false, false},
      {"parse failure", "GET http://h:x/ HTTP/1.0\r\n\r\n", "127.0.0.7", false, false},
      {"administrator, other client", "GET http://127.0.0.5:33333/MAINSTAT HTTP/1.0\r\n\r\n",
       "127.0.0.7", false, false},
      {"access refused", "GET http://refused.example/ HTTP/1.0\r\n\r\n", "127.0.0.7", false, false},
      {"connect failed", ProxyRequest("GET", closed_port, "/"), "127.0.0.7", true, false},
      {"nothing received, closed", ProxyRequest("GET", empty.port(), "/"), "127.0.0.7", true,
       false},
      {"nothing received, silent", ProxyRequest("GET", silent.port(), "/"), "127.0.0.7", true,
       false},
      {"GET relayed", get, "127.0.0.7", true, true},
      {"POST relayed", post, "127.0.0.8", true, true},
      {"GET relayed again", get, "127.0.0.7", true, true},
  };
  // Expected running totals, updated from each row's flags and compared after every single
  // exchange rather than once at the end.
  int requests = 0;
  long long bytes = 0;
  std::map<std::string, std::pair<size_t, size_t>> records;  // source -> received, sent
  std::vector<std::string> order;
  for (const auto& w : kWays) {
    SCOPED_TRACE(w.way);
    proxy.Exchange(w.request, w.source);
    if (w.counted) ++requests;
    if (w.relayed) {
      bytes += static_cast<long long>(answer.size());
      if (!records.count(w.source)) order.push_back(w.source);
      records[w.source].first += w.request.size();
      records[w.source].second += answer.size();
    }
    // Both byte figures equal `bytes`, because a relayed answer is counted once as received from
    // outside and once as sent to the client; after the three relays each is 3 × 42 = 126.
    EXPECT_EQ(admin.Counters(),
              (std::vector<std::string>{std::to_string(requests), std::to_string(bytes),
                                        std::to_string(bytes)}));
    const std::vector<ClientRow> rows = ClientRows(admin.ClientPage());
    // Sources with nothing relayed must have no row at all, so the row count is checked before the
    // rows are compared.
    ASSERT_EQ(rows.size(), order.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].host, order[i]);
      EXPECT_EQ(rows[i].received, std::to_string(records[order[i]].first));
      EXPECT_EQ(rows[i].sent, std::to_string(records[order[i]].second));
    }
  }
  // None of these ways out may write anything to the proxy's error output.
  EXPECT_EQ(proxy.process().Stderr(), "");
}

}  // namespace
}  // namespace zelt::test
