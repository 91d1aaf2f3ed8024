// The SQL cache while its database server restarts under a steady load.
// The server is a cluster of the test's own, so stopping it disturbs no
// other test.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sql_cache_fixture.h"
#include "support/reliability.h"

namespace zelt::test {
namespace {

// Restarted under a steady 20 requests a second, half of them for a page
// stored before the restart: no answer is anything but the page asked for
// (the database is only ever a miss), and that page comes from its row again
// within seconds of the server accepting connections.
TEST(SqlReliabilityTest, RestartUnderTwentyRequestsASecond) {
  PrivateServer server;
  ASSERT_TRUE(server.Run("start")) << "scripts/start-test-postgres.sh failed:\n" << server.Log();
  SqlZelt zelt(server.conninfo(), "postgres", "ClearTimer=1000\n");
  ASSERT_TRUE(zelt.listening()) << zelt.process().Stderr();
  TestOrigin kept(TestOrigin::NamedPage());    // the page stored before the restart
  TestOrigin others(TestOrigin::NamedPage());  // a new page every other request
  const std::string kept_page = "HTTP/1.0 200 OK\r\n\r\npage /kept";
  ASSERT_EQ(zelt.Get(kept.port(), "/kept"), kept_page);
  ASSERT_TRUE(WaitUntil([&] { return server.RowsWithBody(kept_page) == 1; }, 10000));

  std::mutex mu;  // guards the three below
  std::vector<std::string> wrong;
  long long last_kept_fetch_ms = 0;   // when the kept page last came from its origin
  long long first_hit_after_ms = -1;  // first kept page from its row after the restart
  std::atomic<long long> accepting_ms{-1};
  std::atomic<bool> stop{false};
  std::vector<std::thread> requests;
  std::thread ticker([&] {
    for (int n = 0; !stop; ++n) {
      requests.emplace_back([&, n] {
        const bool for_kept = n % 2 == 0;
        const std::string path = for_kept ? "/kept" : "/other-" + std::to_string(n);
        const int before = kept.connections();
        const long long asked = NowMs();
        const std::string answer = zelt.Get(for_kept ? kept.port() : others.port(), path);
        std::lock_guard<std::mutex> lock(mu);
        if (answer != "HTTP/1.0 200 OK\r\n\r\npage " + path) wrong.push_back(path + ": " + answer);
        if (!for_kept) return;
        if (kept.connections() != before) {
          last_kept_fetch_ms = NowMs();
        } else if (accepting_ms >= 0 && asked > accepting_ms && first_hit_after_ms < 0) {
          first_hit_after_ms = NowMs();
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(server.Run("stop")) << server.Log();
  std::this_thread::sleep_for(std::chrono::seconds(Scaled(3, 10)));
  ASSERT_TRUE(server.Run("start")) << server.Log();
  ASSERT_TRUE(WaitUntil([&] { return server.RowsWithBody(kept_page) >= 0; }, 10000));
  accepting_ms = NowMs();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  stop = true;
  ticker.join();
  for (std::thread& request : requests) request.join();

  std::lock_guard<std::mutex> lock(mu);
  const double first_hit_s =
      first_hit_after_ms < 0 ? -1 : static_cast<double>(first_hit_after_ms - accepting_ms) / 1000;
  RecordFigure("pg_restart.requests", static_cast<double>(requests.size()), "", "20 a second");
  RecordFigure("pg_restart.wrong_answers", static_cast<double>(wrong.size()), "", "0");
  RecordFigure("pg_restart.first_sql_hit_after_accepting", first_hit_s, "s", "<= 5");
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_GE(first_hit_s, 0);
  EXPECT_LE(first_hit_s, Scaled(15, 5));  // a generous bound in CTest, the goal in a long run
  EXPECT_GT(last_kept_fetch_ms, 0);       // the outage did send it to its origin
  EXPECT_TRUE(zelt.process().Running());
  EXPECT_EQ(zelt.process().Stop(), 0) << zelt.process().Stderr();
}

}  // namespace
}  // namespace zelt::test
