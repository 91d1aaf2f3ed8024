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

class PrivateServer {
 public:
  PrivateServer()
      : port_(FreePort()), dir_("/tmp/zelt-test-pg-restart-" + std::to_string(::getpid())) {}
  ~PrivateServer() {
    Run("destroy");
    std::remove((dir_ + ".log").c_str());
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // start, stop or destroy, by the script that CTest uses for the shared
  // server; its output goes to dir_.log.
  bool Run(const std::string& action) {
    const std::string command = "env -u ZELT_TEST_PG ZELT_TEST_PG_DIR=" + dir_ +
                                " ZELT_TEST_PG_PORT=" + std::to_string(port_) + " " +
                                ZELT_SOURCE_DIR + "/scripts/start-test-postgres.sh " + action +
                                " >>" + dir_ + ".log 2>&1";
    return std::system(command.c_str()) == 0;
  }
  std::string Log() const {
    std::ifstream in(dir_ + ".log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=zelt_test";
  }
  // Rows holding `body`, through a connection of its own (-1 when the server
  // cannot be reached).
  int64_t RowsWithBody(const std::string& body) {
    try {
      auto admin = PostgresEngine().Connect(DbParams{conninfo(), "postgres", "", "zelt-test"});
      return test::RowsWithBody(*admin, body);
    } catch (const DatabaseError&) {
      return -1;
    }
  }

 private:
  const int port_;
  const std::string dir_;
};

TEST(SqlCacheRestartTest, DatabaseStoppedAndStartedWhileTheProxyRuns) {
  PrivateServer server;
  ASSERT_TRUE(server.Run("start")) << "scripts/start-test-postgres.sh failed:\n" << server.Log();
  SqlZelt zelt(server.conninfo(), "postgres", "ClearTimer=1000\n");
  ASSERT_TRUE(zelt.listening()) << zelt.process().Stderr();

  TestOrigin origin([](int fd, const std::string& request) {
    // Each page names itself, so each has a row of its own.
    const size_t start = request.find(" /") + 1;
    SendAll(fd, "HTTP/1.0 200 OK\r\n\r\npage " +
                    request.substr(start, request.find(' ', start) - start));
  });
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
