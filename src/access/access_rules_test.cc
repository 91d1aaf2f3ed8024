#include "access/access_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/server_state.h"
#include "support/files.h"

namespace zelt {
namespace {

struct Rule {
  bool open;
  std::string host, item;
  bool operator==(const Rule&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rule& r) {
  return out << (r.open ? "open" : "close") << " [" << r.host << "] [" << r.item << "]";
}

std::vector<Rule> LoadedRules() {
  std::vector<Rule> rules;
  for (int i = 0; i < AccessTable.Count; ++i) {
    const TAccessItem& e = AccessTable.Items[static_cast<size_t>(i)];
    rules.push_back({e.Open, e.Host, e.Item});
  }
  return rules;
}

// A settings directory of its own for each test, holding the given file.
class AccessRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("access");
    ::setenv("ZELT_CONFIG_DIR", dir_.c_str(), 1);
    AccessTable.Count = 0;
  }
  void TearDown() override {
    ::unsetenv("ZELT_CONFIG_DIR");
    std::filesystem::remove_all(dir_);
    ServerState.DefaultAccess = true;
  }
  void WriteIni(const std::string& text) { std::ofstream(dir_ / "Zelt.Ini") << text; }
  std::string ReadIni() {
    std::ifstream in(dir_ / "Zelt.Ini");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

TEST_F(AccessRulesTest, WorkedExampleLoadsAndDecides) {
  WriteIni(
      "[Access]\nDefault=1\nHostTerm=&\nItemTerm=#\n"
      "Open=192.168.0.7&games#\n"
      "Close=192.168.0.7&*#*&games#192.168.0.9&news\n");
  ServerState.DefaultAccess = true;
  LoadAccessRules();
  const std::vector<Rule> expected = {{true, "192.168.0.7", "GAMES"},
                                      {false, "192.168.0.7", "*"},
                                      {false, "*", "GAMES"},
                                      {false, "192.168.0.9", "NEWS"}};
  EXPECT_EQ(LoadedRules(), expected);

  // The handler passes the host upper-cased, without the port.
  const struct {
    const char* client;
    const char* host;
    bool allowed;
  } kDecisions[] = {
      {"192.168.0.7", "GAMES", true},   // entry 1 scores 2
      {"192.168.0.7", "NEWS", false},   // entry 2
      {"192.168.0.8", "GAMES", false},  // entry 3
      {"192.168.0.8", "NEWS", true},    // no entry: Default
      {"192.168.0.9", "NEWS", false},   // entry 4 scores 2
      {"192.168.0.9", "MAIL", true},    // no entry
  };
  for (const auto& d : kDecisions) {
    EXPECT_EQ(CheckAccess(d.client, d.host), d.allowed) << d.client << " -> " << d.host;
  }
}

TEST_F(AccessRulesTest, TiesGoToTheEarlierRuleAndStarsScoreNothing) {
  WriteIni("[Access]\nDefault=0\nOpen=*&news#\nClose=192.168.0.7&*#\n");
  ServerState.DefaultAccess = false;
  LoadAccessRules();
  EXPECT_TRUE(CheckAccess("192.168.0.7", "NEWS"));   // Open and Close tie at 1
  EXPECT_FALSE(CheckAccess("192.168.0.7", "MAIL"));  // Close alone
  EXPECT_TRUE(CheckAccess("192.168.0.8", "NEWS"));   // Open alone
  EXPECT_FALSE(CheckAccess("192.168.0.8", "MAIL"));  // Default

  AccessTable.Count = 0;
  ParseAccessRules("*&*#", true, '&', '#');  // scores 0: never decides
  EXPECT_FALSE(CheckAccess("192.168.0.8", "MAIL"));
  ServerState.DefaultAccess = true;
  AccessTable.Count = 0;
  ParseAccessRules("*&*#", false, '&', '#');
  EXPECT_TRUE(CheckAccess("192.168.0.8", "MAIL"));

  // Between two Close rules of equal score the earlier decides; a later
  // Open of the same score cannot overturn it.
  AccessTable.Count = 0;
  ParseAccessRules("10.0.0.1&*#", false, '&', '#');
  ParseAccessRules("*&games#", true, '&', '#');
  EXPECT_FALSE(CheckAccess("10.0.0.1", "GAMES"));
}

TEST_F(AccessRulesTest, MatchingIsWholeTextEquality) {
  ServerState.DefaultAccess = true;
  ParseAccessRules("192.168.000.005&*#pc-admin&*#192.168.0&*# *&x#10.0.0.1&*.com#", false, '&',
                   '#');
  EXPECT_TRUE(CheckAccess("192.168.0.5", "ANY"));   // leading zeros: other text
  EXPECT_TRUE(CheckAccess("192.168.0.50", "ANY"));  // no prefixes
  EXPECT_TRUE(CheckAccess("10.0.0.9", "X"));        // " *" is not the asterisk
  EXPECT_FALSE(CheckAccess("10.0.0.1", "*.COM"));   // a pattern is plain text
  EXPECT_TRUE(CheckAccess("10.0.0.1", "A.COM"));
  EXPECT_FALSE(CheckAccess("192.168.000.005", "ANY"));
  // Only rules for any client apply to a connection without an address.
  ParseAccessRules("*&mail#", false, '&', '#');
  EXPECT_FALSE(CheckAccess("", "MAIL"));
  EXPECT_TRUE(CheckAccess("", "NEWS"));
}

TEST(ParseAccessRulesTest, EdgeCasesOfTheRuleSyntax) {
  const struct {
    std::string value;
    char host_term, item_term;
    std::vector<Rule> rules;
  } kCases[] = {
      {"", '&', '#', {}},
      {"192.168.0.7&games", '&', '#', {{true, "192.168.0.7", "GAMES"}}},  // last # optional
      {"192.168.0.7", '&', '#', {}},                                      // Host alone
      {"&games#", '&', '#', {}},
      {"192.168.0.7&#", '&', '#', {}},
      {"&#&#", '&', '#', {}},
      {"192.168.0.7&games# 192.168.0.8&news#",
       '&',
       '#',
       {{true, "192.168.0.7", "GAMES"}, {true, " 192.168.0.8", "NEWS"}}},
      {"192.168.0.7|games|192.168.0.8|news",
       '|',
       '|',
       {{true, "192.168.0.7", "GAMES"}, {true, "192.168.0.8", "NEWS"}}},
      // Each part ends only at its own terminator.
      {"a#b&c&d#", '&', '#', {{true, "a#b", "C&D"}}},
      // A dropped pair does not stop the rest.
      {"&x#10.0.0.1&Mail.Example.COM#", '&', '#', {{true, "10.0.0.1", "MAIL.EXAMPLE.COM"}}},
      // Only ASCII letters are upper-cased in the Item; Host keeps its case.
      {"Pc&\xE0\xE1z#", '&', '#', {{true, "Pc", "\xE0\xE1Z"}}},
  };
  for (const auto& c : kCases) {
    AccessTable.Count = 0;
    ParseAccessRules(c.value, true, c.host_term, c.item_term);
    EXPECT_EQ(LoadedRules(), c.rules) << "value: " << c.value;
  }
}

TEST(ParseAccessRulesTest, NeverStoresMoreThan1024Rules) {
  AccessTable.Count = 0;
  std::string value;
  for (int i = 0; i < 700; ++i)
    value += "10.0.0." + std::to_string(i) + "&h" + std::to_string(i) + "#";
  ParseAccessRules(value, true, '&', '#');
  ParseAccessRules(value, false, '&', '#');
  EXPECT_EQ(AccessTable.Count, kAccessTableSize);
  EXPECT_TRUE(AccessTable.Items[699].Open);
  EXPECT_FALSE(AccessTable.Items[700].Open);
  EXPECT_EQ(AccessTable.Items[1023].Host, "10.0.0.323");
  AccessTable.Count = 0;
}

TEST_F(AccessRulesTest, TerminatorsDefaultAndOnlyTheirFirstCharacterActs) {
  WriteIni("[Access]\nDefault=1\nOpen=1.1.1.1&a#2.2.2.2&b\n");
  LoadAccessRules();
  EXPECT_EQ(LoadedRules(), (std::vector<Rule>{{true, "1.1.1.1", "A"}, {true, "2.2.2.2", "B"}}));
  const std::string ini = ReadIni();
  EXPECT_NE(ini.find("HostTerm=&\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("ItemTerm=#\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("Close"), std::string::npos) << ini;  // a missing list is not written

  WriteIni("[Access]\nHostTerm=;,\nItemTerm=/\nOpen=1.1.1.1;a,b/3.3.3.3;,c/\n");
  LoadAccessRules();
  EXPECT_EQ(LoadedRules(), (std::vector<Rule>{{true, "1.1.1.1", "A,B"}, {true, "3.3.3.3", ",C"}}));
}

}  // namespace
}  // namespace zelt
