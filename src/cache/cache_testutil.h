#pragma once
// Test helpers for the cache: a cache directory of its own per test, and a
// clock that the test sets.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core/date_time.h"
#include "core/server_state.h"
#include "support/files.h"

namespace zelt::test {

// A fresh cache directory (MakeTempDir) set as SaveDir with Caching 1; the
// directory and everything in it go when the object does, and the settings
// it changed are put back.
class TempCacheDir {
 public:
  TempCacheDir() : path_(MakeTempDir("cache")) {
    saved_dir_ = ServerState.SaveDir;
    saved_caching_ = ServerState.Caching;
    ServerState.SaveDir = path_;
    ServerState.Caching = 1;
  }
  ~TempCacheDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    ServerState.SaveDir = saved_dir_;
    ServerState.Caching = saved_caching_;
  }
  TempCacheDir(const TempCacheDir&) = delete;
  TempCacheDir& operator=(const TempCacheDir&) = delete;

  const std::string& path() const { return path_; }
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(PathOf(name), std::ios::binary) << content;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Every name in the directory, dot-names included.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  const std::string path_;
  std::string saved_dir_;
  int32_t saved_caching_ = 0;
};

// The process clock replaced by a value the test sets, for the life of the
// object. StartTime is set to `start`, so At(h, m, s) reads as uptime.
class FakeClock {
 public:
  explicit FakeClock(double start = EncodeDate(2024, 3, 11) + EncodeTime(8, 0, 0, 0)) {
    saved_start_ = ServerState.StartTime;
    ServerState.StartTime = start;
    now_.store(start);
    SetClockForTest(&Read);
  }
  ~FakeClock() {
    SetClockForTest(nullptr);
    ServerState.StartTime = saved_start_;
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Sets the clock to StartTime plus `ms` of uptime.
  void SetUptimeMs(int64_t ms) { now_.store(ServerState.StartTime + ms / kMsPerDay); }
  void SetUptime(int64_t hours, int64_t minutes, int64_t seconds) {
    SetUptimeMs(((hours * 60 + minutes) * 60 + seconds) * 1000);
  }

  // ActiveThreads as it stood when the clock was last read: shows whether
  // a pass counted itself while it ran.
  static int32_t ActiveThreadsAtLastRead() { return active_at_read_.load(); }

 private:
  static double Read() {
    active_at_read_.store(ServerState.ActiveThreads.load());
    return now_.load();
  }
  static inline std::atomic<double> now_{0};
  static inline std::atomic<int32_t> active_at_read_{0};
  double saved_start_ = 0;
};

}  // namespace zelt::test
