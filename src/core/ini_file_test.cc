#include "core/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.h"

namespace zelt {
namespace {

class IniFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("ini");
    path_ = dir_ + "/Zelt.Ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Put(const std::string& contents) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << contents;
  }
  std::string Get() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Names of the files in the directory other than Zelt.Ini.
  int StrayFiles() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      count += entry.path().filename() != "Zelt.Ini";
    }
    return count;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(IniFileTest, Reads) {
  const struct {
    const char* file;
    const char* section;
    const char* key;
    const char* value;
  } kCases[] = {
      {"[Options]\nPort=3128\n", "Options", "Port", "3128"},
      {"[options]\nPORT=3128\n", "OPTIONS", "port", "3128"},  // names match in any case
      {"[Options]\r\nPort=3128\r\nCaching=2\r\n", "Options", "Caching", "2"},  // CRLF
      {"[Options]\nPort =  3128 \t\n", "Options", "Port", "3128"},             // blanks dropped
      {"  [ Options ]  \nPort=1\n", "Options", "Port", "1"},
      {"[A]\nK=\"quoted value\"\n", "A", "K", "quoted value"},
      {"[A]\nK='single'\n", "A", "K", "single"},
      {"[A]\nK=\" both \" \n", "A", "K", " both "},  // quotes after the trim
      {"[A]\nK=\"unbalanced\n", "A", "K", "\"unbalanced"},
      {"[A]\nK=\"a'\n", "A", "K", "\"a'"},
      {"[A]\nK=\"\"\n", "A", "K", ""},
      {"[A]\nK=a=b\n", "A", "K", "a=b"},   // the first "=" splits
      {"[A]\nK=1\nK=2\n", "A", "K", "1"},  // the first key wins
      {"[A]\nK=1\n[A]\nK=2\n", "A", "K", "1"},
      {"[A]\nX=1\n[A]\nK=2\n", "A", "K", ""},  // only the first section counts
      {"[A]\nK=1\n", "B", "K", ""},
      {"[A]\nK=1\n", "A", "L", ""},
      {"K=1\n[A]\n", "A", "K", ""},  // keys before any section belong to none
      {"[A]\nK=1", "A", "K", "1"},   // no final line end
      {"", "A", "K", ""},
  };
  for (const auto& c : kCases) {
    Put(c.file);
    EXPECT_EQ(ProfileRead(path_, c.section, c.key), c.value)
        << "file: " << c.file << " [" << c.section << "] " << c.key;
  }
}

TEST_F(IniFileTest, MissingFileReadsEmpty) { EXPECT_EQ(ProfileRead(path_, "A", "K"), ""); }

TEST_F(IniFileTest, LongValueIsCutAt2047Bytes) {
  const std::string long_value(3000, 'x');
  Put("[Access]\nOpen=" + long_value + "\n");
  EXPECT_EQ(ProfileRead(path_, "Access", "Open"), long_value.substr(0, 2047));
}

TEST_F(IniFileTest, Writes) {
  const struct {
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } kCases[] = {
      // A missing file is created.
      {nullptr, "Options", "Port", "3128", "[Options]\nPort=3128\n"},
      // An existing key is replaced in place, spelled as written now.
      {"[Options]\nport=1\nCaching=1\n", "OPTIONS", "Port", "2", "[Options]\nPort=2\nCaching=1\n"},
      // A new key goes after the last filled line of its section.
      {"[A]\nX=1\n\n[B]\nY=2\n", "a", "Z", "3", "[A]\nX=1\nZ=3\n\n[B]\nY=2\n"},
      // A missing section is appended at the end.
      {"[A]\nX=1\n", "B", "Y", "2", "[A]\nX=1\n[B]\nY=2\n"},
      {"[A]\nX=1", "B", "Y", "2", "[A]\nX=1\n[B]\nY=2\n"},
      // CRLF files are rewritten with LF.
      {"[A]\r\nX=1\r\n", "A", "X", "9", "[A]\nX=9\n"},
      // Lines the writer does not understand are kept.
      {"; comment\n[A]\nnonsense\nX=1\n", "A", "Y", "2", "; comment\n[A]\nnonsense\nX=1\nY=2\n"},
      // Only the first of two equal sections is written to.
      {"[A]\nX=1\n[A]\nX=2\n", "A", "X", "3", "[A]\nX=3\n[A]\nX=2\n"},
      {"", "A", "X", "", "[A]\nX=\n"},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove(path_);
    if (c.before != nullptr) Put(c.before);
    ASSERT_TRUE(ProfileWrite(path_, c.section, c.key, c.value));
    EXPECT_EQ(Get(), c.after) << "before: " << (c.before ? c.before : "(no file)");
    EXPECT_EQ(StrayFiles(), 0);
  }
}

TEST_F(IniFileTest, NewFileIsPrivateAndRewriteKeepsMode) {
  ASSERT_TRUE(ProfileWrite(path_, "SQL", "Password", "secret"));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(ProfileWrite(path_, "SQL", "User", "zelt"));
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(IniFileTest, RefusedWriteLeavesOldFileAndNoTemporary) {
  Put("[A]\nX=1\n");
  // A directory where the file should be replaced cannot be renamed over.
  const std::string blocked = dir_ + "/sub";
  std::filesystem::create_directory(blocked);
  std::filesystem::create_directory(blocked + "/Zelt.Ini");
  EXPECT_FALSE(ProfileWrite(blocked + "/Zelt.Ini", "A", "X", "2"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked),
                          std::filesystem::directory_iterator()),
            1);
  // A directory that does not exist cannot take the file at all.
  EXPECT_FALSE(ProfileWrite(dir_ + "/missing/Zelt.Ini", "A", "X", "2"));
  EXPECT_EQ(Get(), "[A]\nX=1\n");
}

}  // namespace
}  // namespace zelt
