// The clear timer of the real program expiring the file cache. Time codes
// count whole minutes since start, so within the first minute every page
// counts as written at the start moment and a MaxSaveAge of seconds expires
// it seconds after start; the minute arithmetic itself is tested with a fake
// clock in the unit tests.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>

#include "support/files.h"
#include "support/loopback.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

TEST(FileCacheExpiryTest, TimerPassesRemoveExpiredPagesAndLeaveTheRest) {
  TestOrigin origin(TestOrigin::Fixed("HTTP/1.0 200 OK\r\n\r\nexpiring page"));
  ZeltProcess zelt;
  const int port = FreePort();
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) +
                "\nMaxSaveAge=00:00:05\n[General]\nClearTimer=200\n");
  zelt.Start();
  ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
  const std::string save_dir = zelt.work_dir() + "/SaveData";

  // Written in minute 0 like the page, by hand; and three that no pass may
  // touch: no time code, a dot-name, and a code of a minute still to come.
  for (const char* name : {"11.000", "not-a-page", ".hidden.000", "12.001"}) {
    std::ofstream(save_dir + "/" + name) << "by hand";
  }
  ASSERT_EQ(Exchange(port, ProxyRequest("GET", origin.port(), "/expiring")),
            "HTTP/1.0 200 OK\r\n\r\nexpiring page");
  ASSERT_TRUE(WaitUntil([&] { return NamesIn(save_dir).size() == 5u; }, 10000)) << zelt.Stderr();

  EXPECT_TRUE(WaitUntil(
      [&] {
        return NamesIn(save_dir) == std::set<std::string>{"not-a-page", ".hidden.000", "12.001"};
      },
      30000))
      << ::testing::PrintToString(NamesIn(save_dir));
  EXPECT_EQ(zelt.Stop(), 0);
}

// Expiry deletes the file; the lookup after it must go upstream rather
// than trust what was known of the directory, and the page fetched anew is
// stored and served again.
TEST(FileCacheExpiryTest, ExpiredPageIsAMissOnceThePassRemovedIt) {
  std::atomic<int> answers{0};
  TestOrigin origin([&](int fd, const std::string&) {
    SendAll(fd, "HTTP/1.0 200 OK\r\n\r\nanswer " + std::to_string(++answers));
  });
  ZeltProcess zelt;
  const int port = FreePort();
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) +
                "\nMaxSaveAge=00:00:02\n[General]\nClearTimer=200\n");
  zelt.Start();
  ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
  const std::string save_dir = zelt.work_dir() + "/SaveData";
  const std::string request = ProxyRequest("GET", origin.port(), "/aging");

  ASSERT_EQ(Exchange(port, request), "HTTP/1.0 200 OK\r\n\r\nanswer 1");
  ASSERT_TRUE(WaitUntil([&] { return NamesIn(save_dir).size() == 1; }, 10000));
  EXPECT_EQ(Exchange(port, request), "HTTP/1.0 200 OK\r\n\r\nanswer 1");  // a hit while young
  EXPECT_EQ(origin.connections(), 1);

  ASSERT_TRUE(WaitUntil([&] { return NamesIn(save_dir).empty(); }, 30000))
      << "no pass expired the page";
  EXPECT_EQ(Exchange(port, request), "HTTP/1.0 200 OK\r\n\r\nanswer 2");
  EXPECT_EQ(origin.connections(), 2);
  EXPECT_EQ(zelt.Stop(), 0);
}

}  // namespace
}  // namespace zelt::test
