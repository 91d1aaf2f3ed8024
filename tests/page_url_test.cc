// A cached page is served only for the URL it was stored for, through the
// real program with either store. The page key is a 32-bit CRC of the
// upper-cased URL text: "/PAGE" and "/Page" of one origin share it, and
// before, whoever fetched one of them first had everybody asking for the
// other served his page for as long as it stayed in the cache. Files and
// rows that the program did not store with a URL (placed by hand, left by an
// older proxy) are still served for any URL of their key.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sql_cache_fixture.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/wait.h"

namespace zelt::test {
namespace {

// TestOrigin::NamedPage's answer for `path`.
std::string PageOf(const std::string& path) { return "HTTP/1.0 200 OK\r\n\r\npage " + path; }

// How many requests the origin got whose request line is "GET <path> ...".
int RequestsFor(const TestOrigin& origin, const std::string& path) {
  int count = 0;
  for (const std::string& request : origin.requests()) {
    if (request.starts_with("GET " + path + " ")) ++count;
  }
  return count;
}

// Every name in `directory` that a lookup of `key` would match.
int NamesOfKey(const std::string& directory, int32_t key) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(std::to_string(key) + '.')) ++count;
  }
  return count;
}

TEST(PageUrlFileTest, TwoUrlsOfOneKeyEachGetTheirOwnPageAndAFileByHandIsAnybodys) {
  auto origin = std::make_unique<TestOrigin>(TestOrigin::NamedPage());
  const int origin_port = origin->port();
  const std::string url_text = "127.0.0.1:" + std::to_string(origin_port);
  const int32_t key = ExpectedPageKey(url_text + "/PAGE");
  ASSERT_EQ(ExpectedPageKey(url_text + "/Page"), key);
  ProxyUnderTest proxy("[General]\nClearTimer=0\n", "Caching=1\n");
  ASSERT_TRUE(proxy.listening());
  const std::string save_dir = proxy.process().work_dir() + "/SaveData";
  const auto get = [&](const std::string& path) {
    return proxy.Exchange(ProxyRequest("GET", origin_port, path));
  };

  EXPECT_EQ(get("/PAGE"), PageOf("/PAGE"));  // the one who comes first
  EXPECT_EQ(get("/Page"), PageOf("/Page"));  // was served "/PAGE" before
  ASSERT_TRUE(WaitUntil([&] { return NamesOfKey(save_dir, key) == 2; }, 10000))
      << "two files of the key, one per URL, in the same minute";
  EXPECT_EQ(RequestsFor(*origin, "/PAGE"), 1);
  EXPECT_EQ(RequestsFor(*origin, "/Page"), 1);

  origin.reset();  // from here on only the cache answers
  EXPECT_EQ(get("/PAGE"), PageOf("/PAGE"));
  EXPECT_EQ(get("/Page"), PageOf("/Page"));

  // A third URL of the key gets neither page; a file of the key put there
  // by hand is served for it (and for no URL that has its own page).
  std::ofstream(save_dir + "/" + std::to_string(key) + ".zz", std::ios::binary) << "by hand";
  EXPECT_TRUE(WaitUntil([&] { return get("/page") == "by hand"; }, 10000)) << get("/page");
  EXPECT_EQ(get("/PAGE"), PageOf("/PAGE"));
  EXPECT_EQ(get("/Page"), PageOf("/Page"));
  EXPECT_EQ(proxy.process().Stop(), 0) << proxy.process().Stderr();
}

class SqlPageUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(schema_.Create());
    user_ = ServerUser(schema_.admin());
  }
  std::string PageUrlOfRow(const std::string& body) {
    DbStatement select("select PageUrl from InetPages where PageBody = :body");
    select.SetBinary("body", body);
    const DbRow row = schema_.admin().OpenFirstRow(select);
    return row.empty() || row.at(0).is_null ? "<none>" : row.at(0).bytes;
  }

  TestSchema schema_;
  std::string user_;
};

TEST_F(SqlPageUrlTest, TwoUrlsOfOneKeyEachGetTheirOwnRowAndARowWithoutUrlIsAnybodys) {
  auto origin = std::make_unique<TestOrigin>(TestOrigin::NamedPage());
  const int origin_port = origin->port();
  const std::string url_text = "127.0.0.1:" + std::to_string(origin_port);
  const int32_t key = ExpectedPageKey(url_text + "/PAGE");
  ASSERT_EQ(ExpectedPageKey(url_text + "/Page"), key);
  SqlZelt zelt(schema_.conninfo(), user_);
  ASSERT_TRUE(zelt.listening()) << zelt.process().Stderr();

  for (const std::string path : {"/PAGE", "/Page"}) {
    EXPECT_EQ(zelt.Get(origin_port, path), PageOf(path));
    ASSERT_TRUE(WaitUntil([&] { return RowsWithBody(schema_.admin(), PageOf(path)) == 1; }, 10000))
        << path << " is not stored";
    EXPECT_EQ(PageUrlOfRow(PageOf(path)), url_text + path);
  }

  origin.reset();  // from here on only the cache answers
  EXPECT_EQ(zelt.Get(origin_port, "/PAGE"), PageOf("/PAGE"));
  EXPECT_EQ(zelt.Get(origin_port, "/Page"), PageOf("/Page"));

  // A row without a URL, as an older proxy on the same table stores it, is
  // served for a URL of its key that has no row of its own.
  InsertRowAged(schema_.admin(), 0, key, "by an older proxy");
  EXPECT_EQ(zelt.Get(origin_port, "/page"), "by an older proxy");
  EXPECT_EQ(zelt.Get(origin_port, "/Page"), PageOf("/Page"));
  EXPECT_EQ(zelt.process().Stop(), 0) << zelt.process().Stderr();
}

// A table made before the column existed: pages are stored and served as
// they always were, without that protection.
TEST_F(SqlPageUrlTest, TableWithoutTheColumnStoresAndServesAsBefore) {
  schema_.admin().ExecuteText("alter table InetPages drop column PageUrl");
  auto origin = std::make_unique<TestOrigin>(TestOrigin::NamedPage());
  const int origin_port = origin->port();
  SqlZelt zelt(schema_.conninfo(), user_);
  ASSERT_TRUE(zelt.listening()) << zelt.process().Stderr();

  EXPECT_EQ(zelt.Get(origin_port, "/PAGE"), PageOf("/PAGE"));
  ASSERT_TRUE(
      WaitUntil([&] { return RowsWithBody(schema_.admin(), PageOf("/PAGE")) == 1; }, 10000));
  origin.reset();
  EXPECT_EQ(zelt.Get(origin_port, "/PAGE"), PageOf("/PAGE"));
  EXPECT_EQ(zelt.Get(origin_port, "/Page"), PageOf("/PAGE"));  // the key's row, whoever's
  EXPECT_EQ(zelt.process().Stop(), 0) << zelt.process().Stderr();
}

}  // namespace
}  // namespace zelt::test
