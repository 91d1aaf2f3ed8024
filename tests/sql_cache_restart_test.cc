// The real program in SQL mode while its database server stops and starts
// again: relaying never stops, and caching comes back without a restart of
// the proxy. The server is a cluster of the test's own (its own directory
// and port), so stopping it disturbs no other test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/error.h"
#include "sql_cache_fixture.h"

namespace zelt::test {
namespace {

TEST(SqlCacheRestartTest, DatabaseStoppedAndStartedWhileTheProxyRuns) {
  PrivateServer server;
  ASSERT_TRUE(server.Run("start")) << "scripts/start-test-postgres.sh failed:\n" << server.Log();
  SqlZelt zelt(server.conninfo(), "postgres", "ClearTimer=1000\n");
  ASSERT_TRUE(zelt.listening()) << zelt.process().Stderr();

  TestOrigin origin(TestOrigin::NamedPage());  // each page a row of its own
  const std::string before = zelt.Get(origin.port(), "/before");
  ASSERT_EQ(before, "HTTP/1.0 200 OK\r\n\r\npage /before");
  ASSERT_TRUE(WaitUntil([&] { return server.RowsWithBody(before) == 1; }, 10000));

  ASSERT_TRUE(server.Run("stop")) << server.Log();
  ASSERT_EQ(server.RowsWithBody(before), -1) << "the server still answers";
  for (int n = 0; n < 3; ++n) {
    const std::string path = "/while-down-" + std::to_string(n);
    EXPECT_EQ(zelt.Get(origin.port(), path), "HTTP/1.0 200 OK\r\n\r\npage " + path);
  }
  const int relayed = origin.connections();
  EXPECT_EQ(relayed, 4);

  ASSERT_TRUE(server.Run("start")) << server.Log();
  // Caching comes back within a few seconds: a page fetched now is stored.
  std::string after;
  int attempt = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string path = "/after-" + std::to_string(++attempt);
        after = zelt.Get(origin.port(), path);
        return WaitUntil([&] { return server.RowsWithBody(after) == 1; }, 1000);
      },
      15000))
      << zelt.process().Stderr();
  // ... and served from its row: no new visit to the origin.
  const int visits = origin.connections();
  EXPECT_EQ(zelt.Get(origin.port(), "/after-" + std::to_string(attempt)), after);
  EXPECT_EQ(origin.connections(), visits);
  EXPECT_TRUE(zelt.process().Running());
  EXPECT_EQ(zelt.process().Stop(), 0) << zelt.process().Stderr();
}

}  // namespace
}  // namespace zelt::test
