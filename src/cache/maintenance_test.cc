#include "cache/maintenance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "cache/cache_testutil.h"
#include "cache/file_index.h"
#include "cache/file_store.h"
#include "cache/time_code.h"
#include "core/date_time.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "support/wait.h"

namespace zelt {
namespace {

// The page URL of the pages here.
constexpr char kPageUrl[] = "127.0.0.1:8080/page";

using test::FakeClock;
using test::TempCacheDir;
using Names = std::set<std::string>;

constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

class ExpiryTest : public ::testing::Test {
 protected:
  ExpiryTest() { ServerState.MaxSaveAge = EncodeTime(3, 0, 0, 0); }
  ~ExpiryTest() override { ServerState.MaxSaveAge = 0; }

  // Runs one pass on this thread at `uptime_ms` and returns what is left.
  Names PassAt(int64_t uptime_ms) {
    clock_.SetUptimeMs(uptime_ms);
    TClearSaveThread().Execute();
    return dir_.Names();
  }

  TempCacheDir dir_;
  FakeClock clock_;
};

TEST_F(ExpiryTest, RemovesPagesOnceOlderThanMaxSaveAge) {
  // Started 08:00:00, written 10:05:40: code 03H, counted as 10:05:00.
  dir_.Put("1611426377.03H", "page");
  dir_.Put("-5.050", "written 11:00");
  EXPECT_EQ(PassAt(5 * kHour + 4 * kMinute + 59000), (Names{"1611426377.03H", "-5.050"}));
  EXPECT_EQ(PassAt(5 * kHour + 5 * kMinute), (Names{"1611426377.03H", "-5.050"}));  // exactly 3 h
  EXPECT_EQ(PassAt(5 * kHour + 5 * kMinute + 30000), (Names{"-5.050"}));
  EXPECT_EQ(PassAt(6 * kHour + 1), Names{});
}

// Past the first day a page's code no longer repeats day one's, so a fresh
// page is not taken for one a whole day old.
TEST_F(ExpiryTest, PagesWrittenAfterLongUptimeExpireOnTime) {
  const struct {
    const char* what;
    int64_t written_ms;
  } kCases[] = {
      {"day two", kDay + 10 * kMinute},
      {"day thirty", 30 * kDay + 7 * kHour},
      {"just before the codes wrap", 46655 * kMinute},
  };
  for (const auto& c : kCases) {
    clock_.SetUptimeMs(c.written_ms);
    const std::string name = "77." + EncodeTimeCode(c.written_ms / kMsPerDay);
    dir_.Put(name, "page");
    EXPECT_EQ(PassAt(c.written_ms + 2 * kHour), Names{name}) << c.what;
    EXPECT_EQ(PassAt(c.written_ms + 3 * kHour + kMinute), Names{}) << c.what;
  }
}

// The name a second URL of a key takes in the same minute still ends in the
// minute's code: it expires with the first.
TEST_F(ExpiryTest, SecondUrlOfAKeyInOneMinuteExpiresOnTime) {
  clock_.SetUptime(2, 5, 40);
  FileStoreWrite(1611426377, "h/PAGE", "first URL's");
  FileStoreWrite(1611426377, "h/Page", "second URL's");
  EXPECT_EQ(PassAt(5 * kHour + 5 * kMinute), (Names{"1611426377.03H", "1611426377.1.03H"}));
  EXPECT_EQ(PassAt(5 * kHour + 5 * kMinute + 30000), Names{});
}

TEST_F(ExpiryTest, LeavesWhatCarriesNoTimeCode) {
  const Names kNotCodes = {"noextension", "1.", "2.ab", "3.0-1", "4.0 1", ".5.000", "6.000.x"};
  for (const std::string& name : kNotCodes) dir_.Put(name, "");
  dir_.Put("7.000", "old page among them");
  std::filesystem::create_directory(dir_.PathOf("8.000"));  // old, but cannot be deleted
  Names expected = kNotCodes;
  expected.insert("8.000");
  EXPECT_EQ(PassAt(4 * kHour), expected);
}

TEST_F(ExpiryTest, PassCountsItselfAsActiveOnEveryPath) {
  ServerState.ActiveThreads = 3;
  dir_.Put("1.000", "");
  dir_.Put("2.0?0", "");
  PassAt(4 * kHour);
  EXPECT_EQ(FakeClock::ActiveThreadsAtLastRead(), 4);  // counted while it ran
  EXPECT_EQ(ServerState.ActiveThreads.load(), 3);
  ServerState.SaveDir = dir_.PathOf("absent");
  PassAt(4 * kHour);
  EXPECT_EQ(ServerState.ActiveThreads.load(), 3);
  ServerState.ActiveThreads = 0;
}

TEST_F(ExpiryTest, TimerTickRunsAPassOnAThreadOfItsOwn) {
  dir_.Put("1.000", "old");
  dir_.Put("2.04Z", "young");
  clock_.SetUptime(3, 2, 0);
  ClearTimerTimer();
  ASSERT_TRUE(test::WaitUntil([] { return TClearSaveThread::Running() == 0; }, 20000));
  EXPECT_EQ(dir_.Names(), Names{"2.04Z"});
  EXPECT_EQ(ServerState.ActiveThreads.load(), 0);
}

// PrepareCache and ShutdownCache with a settings file of the test's own.
class CacheLifeTest : public ::testing::Test {
 protected:
  CacheLifeTest() {
    config_dir_ = dir_.path() + "-config";
    std::filesystem::create_directory(config_dir_);
    ::setenv("ZELT_CONFIG_DIR", config_dir_.c_str(), 1);
    save_dir_ = dir_.PathOf("SaveData");
    std::ofstream(config_dir_ + "/Zelt.Ini")
        << "[Options]\r\nSaveDir=" << save_dir_ << "\r\nMaxSaveAge=00:00:02\r\n";
  }
  ~CacheLifeTest() override {
    StopCacheIndex();
    ::unsetenv("ZELT_CONFIG_DIR");
    std::filesystem::remove_all(config_dir_);
  }
  TempCacheDir dir_;
  std::string config_dir_;
  std::string save_dir_;
};

TEST_F(CacheLifeTest, StartEmptiesTheDirectoryAndShutdownRemovesIt) {
  std::filesystem::create_directory(save_dir_);
  std::ofstream(save_dir_ + "/1.000") << "left by the last run";
  std::ofstream(save_dir_ + "/.2.000.99-1.tmp") << "cut short by a crash";
  PrepareCache();
  EXPECT_EQ(ServerState.SaveDir, save_dir_);
  EXPECT_EQ(DurationMs(ServerState.MaxSaveAge), 2000);
  EXPECT_TRUE(std::filesystem::is_empty(save_dir_));
  // The index of the directory runs from here on: it knows the key is not there.
  std::string name;
  EXPECT_EQ(CacheIndexForTest().FindName(3, kPageUrl, &name), FileIndex::Answer::kMiss);

  std::ofstream(save_dir_ + "/3.000") << "a page";
  ASSERT_TRUE(CacheIndexForTest().WaitForNoticesForTest(std::chrono::seconds(10)));
  EXPECT_EQ(CacheIndexForTest().FindName(3, kPageUrl, &name), FileIndex::Answer::kHit);
  ShutdownCache();
  EXPECT_FALSE(std::filesystem::exists(save_dir_));
  EXPECT_EQ(CacheIndexForTest().FindName(3, kPageUrl, &name), FileIndex::Answer::kUnknown);
}

TEST_F(CacheLifeTest, StartCreatesAMissingDirectory) {
  PrepareCache();
  EXPECT_TRUE(std::filesystem::is_directory(save_dir_));
}

}  // namespace
}  // namespace zelt
