// The settings file under faults: the real program killed (SIGKILL) at
// random moments of its start-up, while it writes defaults, its version and
// its start moment into Zelt.Ini; and writes that the system refuses (a
// full disk, a directory the program may not write). The file must always
// parse, hold each key with its old or its new value, and keep its mode; a
// refused write must leave it byte for byte as it was.
//
// Short in CTest; ZELT_RELIABILITY=long runs the full 500 kills.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/reliability.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

using Keys = std::map<std::string, std::string>;  // "[Section]Key" -> value

// The keys of an INI text, or false when a line is neither blank, nor a
// section header, nor a key=value line, or the text does not end with a
// line end.
bool ParseIni(const std::string& text, Keys* keys) {
  keys->clear();
  if (!text.empty() && text.back() != '\n') return false;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') return false;
      section = line;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos || section.empty()) return false;
    (*keys)[section + line.substr(0, equals)] = line.substr(equals + 1);
  }
  return true;
}

std::vector<std::string> TemporariesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name != "Zelt.Ini") names.push_back(name);
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A file that makes start-up write many keys: unusable values it rewrites,
// keys it adds, the version and the start moment it replaces.
std::string OldSettings(int port) {
  return "[Options]\nPort=" + std::to_string(port) +
         "\nCaching=x\nMaxSaveAge=3:00:00\n"
         "[General]\nProxyMode=7\nVersion=0.0.0.1\nShowTimer=abc\nClearTimer=0\n"
         "[Activity]\nStart=01/01/2000 00:00:00\nStop=01/01/2000 00:00:01\n"
         "[Access]\nDefault=1\n";
}

TEST(SettingsFaultTest, KilledAtAnyMomentOfStartUpTheFileHoldsOldOrNewValues) {
  const int kills = Scaled(40, 500);
  ZeltProcess zelt;
  const int port = FreePort();
  const std::string old_text = OldSettings(port);
  Keys old_keys;
  ASSERT_TRUE(ParseIni(old_text, &old_keys));

  // One whole start-up: the new values, and how long start-up takes.
  zelt.WriteIni(old_text);
  ::chmod(zelt.IniPath().c_str(), 0640);
  long long start = NowMs();
  zelt.Start();
  ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
  const long long startup_ms = NowMs() - start;
  ASSERT_EQ(zelt.Stop(), 0);
  Keys new_keys;
  ASSERT_TRUE(ParseIni(zelt.ReadIni(), &new_keys)) << zelt.ReadIni();
  new_keys["[Activity]Stop"] = old_keys["[Activity]Stop"];  // written at close, not at start
  ASSERT_GT(new_keys.size(), old_keys.size());  // start-up adds keys, and rewrites others
  const std::regex moment("\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d");

  std::mt19937 random(20240613);
  std::uniform_int_distribution<long long> delay_us(0, (startup_ms + startup_ms / 5) * 1000);
  int unparsable = 0, foreign_values = 0, mode_changed = 0, between = 0, temporaries = 0;
  std::string first_problem;
  for (int i = 0; i < kills; ++i) {
    zelt.WriteIni(old_text);
    ::chmod(zelt.IniPath().c_str(), 0640);
    zelt.Start();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    zelt.Signal(SIGKILL);
    zelt.Stop();  // reaps it

    const std::string text = zelt.ReadIni();
    Keys keys;
    if (!ParseIni(text, &keys)) {
      if (++unparsable == 1) first_problem = "unparsable:\n" + text;
      continue;
    }
    bool is_old = true, is_new = true;
    for (const auto& [key, value] : keys) {
      const auto was = old_keys.find(key);
      const auto will = new_keys.find(key);
      const bool old_value = was != old_keys.end() && was->second == value;
      const bool new_value =
          will != new_keys.end() &&
          (will->second == value || (key == "[Activity]Start" && std::regex_match(value, moment)));
      if (!old_value && !new_value && ++foreign_values == 1) {
        first_problem = key + "=" + value + " is neither old nor new:\n" + text;
      }
      is_old = is_old && old_value;
      is_new = is_new && new_value;
    }
    if (keys.size() != old_keys.size()) is_old = false;
    if (keys.size() != new_keys.size()) is_new = false;
    between += !is_old && !is_new;
    if (ModeOf(zelt.IniPath()) != 0640) ++mode_changed;
    // A kill between writing the temporary file and renaming it leaves the
    // temporary behind; count and clear them.
    for (const std::string& name : TemporariesIn(zelt.config_dir())) {
      ++temporaries;
      std::filesystem::remove(zelt.config_dir() + "/" + name);
    }
  }
  RecordFigure("ini_kills.kills", kills, "", "500");
  RecordFigure("ini_kills.killed_between_first_and_last_write", between, "", "-");
  RecordFigure("ini_kills.unparsable_files", unparsable, "", "0");
  RecordFigure("ini_kills.keys_neither_old_nor_new", foreign_values, "", "0");
  RecordFigure("ini_kills.mode_changed", mode_changed, "", "0");
  RecordFigure("ini_kills.temporaries_left", temporaries, "", "-");
  EXPECT_EQ(unparsable, 0) << first_problem;
  EXPECT_EQ(foreign_values, 0) << first_problem;
  EXPECT_EQ(mode_changed, 0);
}

// Start-up's first write refused: the message, the console's end with
// status 1, the file exactly as it was and no temporary left.
void ExpectRefusedWriteLeavesTheFile(ZeltProcess& zelt, const std::string& before) {
  const mode_t mode = ModeOf(zelt.IniPath());
  zelt.Start();
  ASSERT_TRUE(zelt.WaitForStderr("Unable to write to Zelt.Ini\n")) << zelt.Stderr();
  EXPECT_EQ(zelt.Stderr(), "Unable to write to Zelt.Ini\n");
  EXPECT_TRUE(WaitUntil([&] { return !zelt.Running(); }, 10000));
  EXPECT_EQ(zelt.ExitStatus(), 1);
  EXPECT_EQ(zelt.ReadIni(), before);
  EXPECT_EQ(ModeOf(zelt.IniPath()), mode);
  EXPECT_EQ(TemporariesIn(zelt.config_dir()), std::vector<std::string>{});
}

TEST(SettingsFaultTest, RefusedWritesLeaveTheFileByteForByte) {
  // A full disk: no file may grow past 64 bytes, far less than the file.
  {
    SCOPED_TRACE("full disk");
    ZeltProcess zelt;
    const std::string before = OldSettings(FreePort());
    zelt.WriteIni(before);
    ::chmod(zelt.IniPath().c_str(), 0640);
    zelt.Restrict({-1, -1, -1, -1, 64});
    ExpectRefusedWriteLeavesTheFile(zelt, before);
    zelt.Signal(SIGKILL);
  }
  // A directory the program may not write to, while the file itself is its
  // own: only for a user other than root, whom permissions do not stop.
  const passwd* user = ::getpwnam("zelt-test");
  if (::geteuid() != 0 || user == nullptr) {
    GTEST_SKIP() << "the read-only directory needs root and the user zelt-test";
  }
  if (!UserMayRun(user->pw_uid, user->pw_gid, ZELT_BINARY)) {
    GTEST_SKIP() << "zelt-test may not run " << ZELT_BINARY
                 << ": a directory above it is closed to other users";
  }
  {
    SCOPED_TRACE("read-only directory");
    ZeltProcess zelt;
    const std::string before = OldSettings(FreePort());
    zelt.WriteIni(before);
    zelt.Restrict({static_cast<long>(user->pw_uid), static_cast<long>(user->pw_gid), -1, -1, -1});
    // Restrict handed both to the user; the directory goes back to root.
    ASSERT_EQ(::chown(zelt.config_dir().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(zelt.config_dir().c_str(), 0755), 0);
    ExpectRefusedWriteLeavesTheFile(zelt, before);
    zelt.Signal(SIGKILL);
  }
}

}  // namespace
}  // namespace zelt::test
