/*
 * Tests the settings layer on a real file in a fresh temporary directory that SetUp names in
 * ZELT_CONFIG_DIR and TearDown deletes. Put replaces the whole file and Get reads it back byte for
 * byte, so each case checks both the value returned and exactly what was written back. Several
 * tests change ServerState, which is process-wide, and the tunnel test puts its defaults back at
 * the end.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/date_time.h"
#include "core/error.h"
#include "core/server_state.h"
#include "support/files.h"

namespace zelt {
namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("settings");
    ::setenv("ZELT_CONFIG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZELT_CONFIG_DIR");
    // remove_all also deletes what the tests create below the directory, such as the nested a/b
    // and the blocker file.
    std::filesystem::remove_all(dir_);
  }
  void Put(const std::string& contents) {
    // Binary and truncating, so the file holds exactly `contents`; an empty string leaves an empty
    // file with no section at all.
    std::ofstream(dir_ + "/Zelt.Ini", std::ios::binary | std::ios::trunc) << contents;
  }
  std::string Get() const {
    std::ifstream in(dir_ + "/Zelt.Ini", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string dir_;
};

TEST_F(SettingsTest, DirectoryComesFromTheEnvironment) {
  // ZELT_CONFIG_DIR comes first; the steps below unset each variable in turn to reach
  // XDG_CONFIG_HOME and then HOME.
  EXPECT_EQ(SettingsFilePath(), dir_ + "/Zelt.Ini");
  ::unsetenv("ZELT_CONFIG_DIR");
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(SettingsDirectory(), "/x/conf/zelt");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/op", 1);
  EXPECT_EQ(SettingsDirectory(), "/home/op/.config/zelt");
}

TEST_F(SettingsTest, MissingDirectoryIsCreated) {
  const std::string nested = dir_ + "/a/b";
  ::setenv("ZELT_CONFIG_DIR", nested.c_str(), 1);
  WriteSetting("General", "Version", "1");
  // Section and key are read in lower case, so finding "1" shows the lookup ignores case; the
  // write also created both missing directories.
  EXPECT_EQ(ReadSetting("general", "version"), "1");
}

TEST_F(SettingsTest, IntegerSettingFallsBackAndWritesTheDefault) {
  const struct {
    const char* stored;  // nullptr: key missing
    int32_t result;
    const char* file_after;
  } kCases[] = {
      {nullptr, 3128, "[Options]\nPort=3128\n"},
      {"abc", 3128, "[Options]\nPort=3128\n"},
      {"", 3128, "[Options]\nPort=3128\n"},
      {"8080", 8080, "[Options]\nPort=8080\n"},
      {"$50", 80, "[Options]\nPort=$50\n"},
      {"-1", -1, "[Options]\nPort=-1\n"},  // out of range stays as it is
  };
  for (const auto& c : kCases) {
    Put(c.stored ? std::string("[Options]\nPort=") + c.stored + "\n" : "");
    // The file comparison after each read shows the default is written only when the text is not a
    // number: "$50" and "-1" stay as stored.
    EXPECT_EQ(ReadIntSetting("Options", "Port", 3128), c.result);
    EXPECT_EQ(Get(), c.file_after);
  }
}

TEST_F(SettingsTest, TextSettingFallsBackOnlyWhenEmpty) {
  Put("[Access]\nAdminHost=\n");
  EXPECT_EQ(ReadTextSetting("Access", "AdminHost", "0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(Get(), "[Access]\nAdminHost=0.0.0.0\n");
  Put("[Access]\nAdminHost= 10.0.0.5 \n");
  // Blanks around the value are dropped on reading, yet the file keeps them because a non-empty
  // value writes nothing back.
  EXPECT_EQ(ReadTextSetting("Access", "AdminHost", "0.0.0.0"), "10.0.0.5");
  EXPECT_EQ(Get(), "[Access]\nAdminHost= 10.0.0.5 \n");
}

TEST_F(SettingsTest, ProxyMode) {
  const struct {
    const char* general;
    int32_t mode;
    const char* server;
    int32_t port;
    const char* file_after;  // nullptr: unchanged
  } kCases[] = {
      {"", 1, "", 0, "[General]\nProxyMode=1\n"},
      {"ProxyMode=7\n", 1, "", 0, "[General]\nProxyMode=1\n"},
      {"ProxyMode=x\n", 1, "", 0, "[General]\nProxyMode=1\n"},
      {"ProxyMode=1\nMasterProxyServer=m\nMasterProxyPort=8080\n", 1, "", 0, nullptr},
      {"ProxyMode=2\nMasterProxyServer=10.0.0.1\nMasterProxyPort=8080\n", 2, "10.0.0.1", 8080,
       nullptr},
      // Mode 2 without a usable master proxy runs as 1; the file keeps its 2.
      {"ProxyMode=2\nMasterProxyServer=10.0.0.1\n", 1, "", 0, nullptr},
      {"ProxyMode=2\nMasterProxyServer=10.0.0.1\nMasterProxyPort=abc\n", 1, "", 0, nullptr},
      {"ProxyMode=2\nMasterProxyPort=8080\n", 1, "", 0, nullptr},
  };
  for (const auto& c : kCases) {
    const std::string before = std::string("[General]\n") + c.general;
    Put(before);
    EXPECT_EQ(ReadProxyMode(), c.mode) << c.general;
    EXPECT_EQ(ServerState.ProxyMode, c.mode);
    EXPECT_EQ(ServerState.MasterProxyServer, c.server);
    EXPECT_EQ(ServerState.MasterProxyPort, c.port);
    // A null file_after means the file must still hold exactly `before`, as for every mode-2 case
    // that falls back to 1.
    EXPECT_EQ(Get(), c.file_after ? c.file_after : before) << c.general;
  }
}

TEST_F(SettingsTest, MaxSaveAge) {
  const struct {
    const char* stored;
    double hours;         // < 0: the conversion fails
    const char* written;  // nullptr: not written
  } kCases[] = {
      {"03:00:00", 3, nullptr},
      {"01-30-00", 1.5, nullptr},             // separators are not looked at
      {"00:00:59xyz", 59.0 / 3600, nullptr},  // nor anything after them
      {"23:59:59", 23 + 59.0 / 60 + 59.0 / 3600, nullptr},
      {"3:00:00", 3, "03:00:00"},  // "3:" is not a number
      {"", 3, "03:00:00"},
      {"ab:cd:ef", 3, "03:00:00"},
      {"24:00:00", -1, nullptr},
      {"00:60:00", -1, nullptr},
      {"-1:00:00", -1, nullptr},
  };
  for (const auto& c : kCases) {
    Put(std::string("[Options]\nMaxSaveAge=") + c.stored + "\n");
    // These values must throw rather than fall back: their fields parse as numbers but lie out of
    // range.
    if (c.hours < 0) {
      try {
        ReadMaxSaveAge();
        ADD_FAILURE() << c.stored << " should not convert";
      } catch (const TimeEncodeError& e) {
        EXPECT_STREQ(e.what(), "Invalid argument to time encode");
      }
    } else {
      // Multiplying by 24 turns the fraction of a day into hours, e.g. "01-30-00" gives 1/16 of a
      // day, 1.5 hours.
      EXPECT_NEAR(ReadMaxSaveAge() * 24, c.hours, 1e-9) << c.stored;
    }
    // A refused or accepted value stays in the file as stored; only non-numeric fields are
    // replaced by "03:00:00".
    EXPECT_EQ(ReadSetting("Options", "MaxSaveAge"), c.written ? c.written : c.stored);
  }
}

TEST_F(SettingsTest, RefusedWriteRaisesWithTheFileName) {
  // A plain file where the settings directory should be: nothing can be
  // created inside it, whoever runs the test (root included).
  const std::string blocker = dir_ + "/blocker";
  std::ofstream(blocker) << "x";
  ::setenv("ZELT_CONFIG_DIR", blocker.c_str(), 1);
  try {
    WriteSetting("Activity", "Stop", "now");
    FAIL() << "the write should be refused";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "Unable to write to Zelt.Ini");
  }
  // ReadIntSetting throws as well, since the missing value makes it write the default into the
  // blocked directory.
  EXPECT_THROW(ReadIntSetting("Options", "Port", 3128), SettingsError);
}

}  // namespace
}  // namespace zelt

namespace zelt {
namespace {

TEST(ParsePortListTest, PortsRangesAndWhatIsUnusable) {
  const struct {
    const char* text;
    bool usable;
    std::vector<std::pair<int32_t, int32_t>> ranges;
  } kCases[] = {
      {"443", true, {{443, 443}}},
      {"443,8443,5000-5010", true, {{443, 443}, {8443, 8443}, {5000, 5010}}},
      {" 443 , 1-65535 ", true, {{443, 443}, {1, 65535}}},
      {"", true, {}},  // no tunnels
      {"  ", true, {}},
      {"0", false, {}},
      {"65536", false, {}},
      {"10-5", false, {}},  // runs backwards
      {"443,", false, {}},
      {"-443", false, {}},
      {"+443", false, {}},
      {"$1BB", false, {}},
      {"443;8443", false, {}},
      {"5000 - 5010", false, {}},  // blanks only around items
  };
  for (const auto& c : kCases) {
    const auto parsed = ParsePortList(c.text);
    ASSERT_EQ(parsed.has_value(), c.usable) << "'" << c.text << "'";
    if (!parsed) continue;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    // Converted to pairs so EXPECT_EQ can compare whole lists and print them on failure.
    for (const PortRange& range : *parsed) ranges.emplace_back(range.first, range.last);
    EXPECT_EQ(ranges, c.ranges) << c.text;
  }
}

TEST_F(SettingsTest, TunnelSettingsFallBackAndWriteTheirDefaults) {
  const struct {
    const char* file;
    std::vector<int32_t> allowed, refused;
    int32_t idle;
    const char* written;  // what the file holds afterwards
  } kCases[] = {
      {"", {443}, {8443}, 600000, "[Options]\nTunnelPorts=443\nTunnelIdle=600000\n"},
      {"[Options]\nTunnelPorts=\nTunnelIdle=5000\n",
       {},
       {443},
       5000,
       "[Options]\nTunnelPorts=\nTunnelIdle=5000\n"},
      {"[Options]\nTunnelPorts=8000-8002\nTunnelIdle=0\n",
       {8000, 8002},
       {443, 8003},
       600000,
       "[Options]\nTunnelPorts=8000-8002\nTunnelIdle=600000\n"},
      {"[Options]\nTunnelPorts=443,x\nTunnelIdle=-1\n",
       {443},
       {444},
       600000,
       "[Options]\nTunnelPorts=443\nTunnelIdle=600000\n"},
  };
  // The second case keeps an empty TunnelPorts: present but empty means no tunnel port at all, so
  // even 443 is refused.
  for (const auto& c : kCases) {
    Put(c.file);
    ReadTunnelSettings();
    for (const int32_t port : c.allowed) EXPECT_TRUE(ServerState.TunnelPortAllowed(port)) << c.file;
    for (const int32_t port : c.refused)
      EXPECT_FALSE(ServerState.TunnelPortAllowed(port)) << c.file;
    EXPECT_EQ(ServerState.TunnelIdle, c.idle) << c.file;
    // "443,x" is refused whole and replaced by "443", not cut down to its usable part; the bad
    // idle time is rewritten too.
    EXPECT_EQ(Get(), c.written) << c.file;
  }
  // ServerState outlives the test, so the start-up tunnel defaults are put back for whatever test
  // runs next.
  ServerState.TunnelPorts = {{443, 443}};
  ServerState.TunnelIdle = 600000;
}

}  // namespace
}  // namespace zelt
