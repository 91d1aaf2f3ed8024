// The file cache through the real proxy: what a GET stores, what is served
// from SaveData with the origin gone, and what is never stored.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

TEST(FileCacheStoreTest, KeyOracleAgreesWithKnownKeys) {
  EXPECT_EQ(ExpectedPageKey(""), 389165591);
  EXPECT_EQ(ExpectedPageKey("abc"), 1611426377);
  EXPECT_EQ(ExpectedPageKey("HOST:8080/"), -1171937751);
}

// A page with every byte value in it, zeros included.
std::string BinaryBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 % 256);
  return body;
}

// Zelt with a settings file of the test's own, listening on a free port.
class FileCacheProxy {
 public:
  explicit FileCacheProxy(const std::string& extra_settings = "",
                          const std::string& caching = "1") {
    port_ = FreePort();
    zelt_.WriteIni("[Options]\nPort=" + std::to_string(port_) + "\nCaching=" + caching +
                   "\n[General]\nClearTimer=0\n" + extra_settings);
    zelt_.Start();
    listening_ = zelt_.WaitListening(port_);
  }
  ~FileCacheProxy() { zelt_.Stop(); }

  bool listening() const { return listening_; }
  int port() const { return port_; }
  std::string save_dir() const { return zelt_.work_dir() + "/SaveData"; }
  std::string Stderr() const { return zelt_.Stderr(); }
  std::string Get(int origin_port, const std::string& path, const std::string& method = "GET") {
    return Exchange(port_, ProxyRequest(method, origin_port, path));
  }

 private:
  ZeltProcess zelt_;
  int port_ = 0;
  bool listening_ = false;
};

TEST(FileCacheStoreTest, GetIsStoredAndServedAgainWithTheOriginGone) {
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n" + BinaryBody(3000);
  auto origin = std::make_unique<TestOrigin>(TestOrigin::Fixed(answer));
  const int origin_port = origin->port();
  FileCacheProxy proxy;
  ASSERT_TRUE(proxy.listening()) << proxy.Stderr();

  ASSERT_EQ(proxy.Get(origin_port, "/Index.html?q=a"), answer);
  // Stored inside the first minute after start: code 000.
  const std::string name = std::to_string(ExpectedPageKey(
                               "127.0.0.1:" + std::to_string(origin_port) + "/Index.html?q=a")) +
                           ".000";
  ASSERT_TRUE(WaitUntil([&] { return NamesIn(proxy.save_dir()).count(name) == 1; }, 10000))
      << "have: " << ::testing::PrintToString(NamesIn(proxy.save_dir()));
  EXPECT_EQ(NamesIn(proxy.save_dir()), std::set<std::string>{name});  // no temporary left
  EXPECT_EQ(ReadFile(proxy.save_dir() + "/" + name), answer);

  origin.reset();  // from here on, only the cache can answer
  EXPECT_EQ(proxy.Get(origin_port, "/Index.html?q=a"), answer);
  // The same key, but another URL (the path in other case): not this page.
  EXPECT_NE(proxy.Get(origin_port, "/INDEX.HTML?Q=A"), answer);
  EXPECT_NE(proxy.Get(origin_port, "/other.html"), answer);  // a miss goes upstream
}

TEST(FileCacheStoreTest, OnlyGetAnswersStrictlyInsideTheSizeWindowAreStored) {
  // The origin answers "/len/N" with exactly N bytes (no HTTP at all: the
  // proxy never reads the answer).
  TestOrigin origin([](int fd, const std::string& request) {
    const size_t at = request.find("/len/");
    const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 5));
    SendAll(fd, std::string(length, 'x'));
  });
  FileCacheProxy proxy("MinSaveSize=100\nMaxSaveSize=200\n");
  ASSERT_TRUE(proxy.listening()) << proxy.Stderr();

  const struct {
    const char* method;
    int length;
    bool stored;
  } kCases[] = {
      {"GET", 100, false},                                             // exactly MinSaveSize
      {"GET", 101, true},   {"GET", 199, true},  {"GET", 200, false},  // exactly MaxSaveSize
      {"POST", 150, false}, {"get", 151, false}, {"HEAD", 152, false},
  };
  std::set<std::string> expected;
  for (const auto& c : kCases) {
    const std::string path = "/len/" + std::to_string(c.length);
    ASSERT_EQ(proxy.Get(origin.port(), path, c.method).size(), static_cast<size_t>(c.length))
        << c.method << " " << c.length;
    if (c.stored) {
      expected.insert(
          std::to_string(ExpectedPageKey("127.0.0.1:" + std::to_string(origin.port()) + path)) +
          ".000");
    }
  }
  // A page's file is written once its client has the whole answer.
  EXPECT_TRUE(WaitUntil([&] { return NamesIn(proxy.save_dir()) == expected; }, 5000));
  EXPECT_EQ(NamesIn(proxy.save_dir()), expected);
}

TEST(FileCacheStoreTest, CachingOffStoresAndServesNothing) {
  for (const char* caching : {"0", "7"}) {
    TestOrigin origin(TestOrigin::Fixed("HTTP/1.0 200 OK\r\n\r\nfresh"));
    FileCacheProxy proxy("", caching);
    ASSERT_TRUE(proxy.listening()) << proxy.Stderr();
    EXPECT_EQ(proxy.Get(origin.port(), "/page"), "HTTP/1.0 200 OK\r\n\r\nfresh");
    EXPECT_EQ(proxy.Get(origin.port(), "/page"), "HTTP/1.0 200 OK\r\n\r\nfresh");
    EXPECT_EQ(origin.connections(), 2) << "Caching " << caching;  // both went upstream
    EXPECT_FALSE(std::filesystem::exists(proxy.save_dir())) << "Caching " << caching;
  }
}

TEST(FileCacheStoreTest, PageServedTenThousandTimesStaysTheSame) {
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + BinaryBody(20000);
  auto origin = std::make_unique<TestOrigin>(TestOrigin::Fixed(answer));
  const int origin_port = origin->port();
  FileCacheProxy proxy;
  ASSERT_TRUE(proxy.listening()) << proxy.Stderr();
  ASSERT_EQ(proxy.Get(origin_port, "/big"), answer);
  ASSERT_TRUE(WaitUntil([&] { return NamesIn(proxy.save_dir()).size() == 1; }, 10000));
  origin.reset();

  int different = 0;
  for (int i = 0; i < 10000; ++i) {
    if (proxy.Get(origin_port, "/big") != answer && ++different <= 3) {
      ADD_FAILURE() << "serving " << i << " differs";
    }
  }
  EXPECT_EQ(different, 0);
}

// A hit is the client's traffic but not the outside channel's, and the
// statistics page's cache figures are those of SaveData.
TEST(FileCacheStoreTest, HitCountsForTheClientButNotUpstream) {
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + BinaryBody(700);
  auto origin = std::make_unique<TestOrigin>(TestOrigin::Fixed(answer));
  const int origin_port = origin->port();
  ProxyUnderTest proxy("[General]\nClearTimer=0\n[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n",
                       "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};
  const std::string save_dir = proxy.process().work_dir() + "/SaveData";

  const std::string first = ProxyRequest("GET", origin_port, "/counted");
  ASSERT_EQ(proxy.Exchange(first, "127.0.0.7"), answer);
  ASSERT_TRUE(WaitUntil([&] { return NamesIn(save_dir).size() == 1; }, 10000));
  origin.reset();
  // Another client, other headers: the same page.
  const std::string second =
      ProxyRequest("GET", origin_port, "/counted", "User-Agent: another browser\r\n");
  ASSERT_EQ(proxy.Exchange(second, "127.0.0.8"), answer);

  const std::string size = std::to_string(answer.size());
  EXPECT_EQ(admin.Counters(),
            (std::vector<std::string>{"2", size, std::to_string(2 * answer.size())}));
  const std::vector<ClientRow> rows = ClientRows(admin.ClientPage());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].host, "127.0.0.7");
  EXPECT_EQ(rows[0].received, std::to_string(first.size()));
  EXPECT_EQ(rows[0].sent, size);
  EXPECT_EQ(rows[1].host, "127.0.0.8");
  EXPECT_EQ(rows[1].received, std::to_string(second.size()));
  EXPECT_EQ(rows[1].sent, size);

  const std::string page = admin.QuietServerPage();
  EXPECT_EQ(ServerValue(page, "Текущий размер кэша, байт:"), size);
  EXPECT_EQ(ServerValue(page, "Количество объектов в кэше:"), "1");
}

// SaveData is the truth, whoever changes it: what the proxy serves and what
// the statistics page counts follow changes made by hand within a second,
// even though lookups no longer list the directory.

// How soon a change by hand must show.
constexpr int kSeenWithinMs = 1000;

TEST(FileCacheStoreTest, PagesPlacedOrDeletedByHandAreServedOrMissedWithinASecond) {
  const std::string from_origin = "HTTP/1.0 200 OK\r\n\r\nfrom the origin";
  TestOrigin origin(TestOrigin::Fixed(from_origin));
  FileCacheProxy proxy("MaxSaveSize=10\n");  // nothing from the origin is ever stored
  ASSERT_TRUE(proxy.listening()) << proxy.Stderr();
  const std::string key =
      std::to_string(ExpectedPageKey("127.0.0.1:" + std::to_string(origin.port()) + "/by-hand"));
  const std::string by_hand = "HTTP/1.0 200 OK\r\n\r\n" + BinaryBody(5000);
  auto served = [&](const std::string& expected) {
    return WaitUntil([&] { return proxy.Get(origin.port(), "/BY-HAND") == expected; },
                     kSeenWithinMs);
  };
  ASSERT_EQ(proxy.Get(origin.port(), "/by-hand"), from_origin);

  // Copied in like an operator would, under a name of any extension.
  const std::string outside = proxy.save_dir() + "/../page.bin";
  std::ofstream(outside, std::ios::binary) << by_hand;
  std::filesystem::copy_file(outside, proxy.save_dir() + "/" + key + ".hand");
  EXPECT_TRUE(served(by_hand)) << "a page copied in is not served";

  std::filesystem::remove(proxy.save_dir() + "/" + key + ".hand");
  EXPECT_TRUE(served(from_origin)) << "a page deleted by hand is still served";

  // Moved in (rename from another directory of the same file system).
  std::filesystem::rename(outside, proxy.save_dir() + "/" + key + ".000");
  EXPECT_TRUE(served(by_hand)) << "a page moved in is not served";
  std::filesystem::rename(proxy.save_dir() + "/" + key + ".000", outside);
  EXPECT_TRUE(served(from_origin)) << "a page moved out is still served";
}

// The figures of SaveData on the statistics page: the entries whose names do
// not begin with "." and the sum of the regular files' sizes.
std::pair<std::string, std::string> FiguresOf(const std::string& directory) {
  int count = 0;
  uint32_t size = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().filename().string()[0] == '.') continue;
    ++count;
    if (entry.is_regular_file(error)) size += static_cast<uint32_t>(entry.file_size(error));
  }
  return {std::to_string(count), std::to_string(static_cast<int32_t>(size))};
}

TEST(FileCacheStoreTest, ObjectCountAndSizeAgreeWithTheDirectory) {
  TestOrigin origin([](int fd, const std::string& request) {
    SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n" + std::string(request.size() % 97 + 500, 'o'));
  });
  ProxyUnderTest proxy("[General]\nClearTimer=0\n[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n",
                       "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};
  const std::string save_dir = proxy.process().work_dir() + "/SaveData";
  auto agree = [&](const char* after) {
    std::pair<std::string, std::string> shown;
    const bool same = WaitUntil(
        [&] {
          const std::string page = admin.ServerPage();
          shown = {ServerValue(page, "Количество объектов в кэше:"),
                   ServerValue(page, "Текущий размер кэша, байт:")};
          return shown == FiguresOf(save_dir);
        },
        kSeenWithinMs);
    EXPECT_TRUE(same) << after << ": page shows " << shown.first << "/" << shown.second
                      << ", directory holds " << FiguresOf(save_dir).first << "/"
                      << FiguresOf(save_dir).second;
  };
  const struct {
    const char* what;
    std::function<void()> change;
  } kSteps[] = {
      {"start", [] {}},
      {"two pages stored",
       [&] {
         proxy.Exchange(ProxyRequest("GET", origin.port(), "/one"));
         proxy.Exchange(ProxyRequest("GET", origin.port(), "/two-two"));
       }},
      {"a page, a note and a folder by hand",
       [&] {
         std::ofstream(save_dir + "/123.000") << std::string(50, 'h');
         std::ofstream(save_dir + "/notes.txt") << "7 bytes";
         std::ofstream(save_dir + "/.hidden") << "never counted";
         std::filesystem::create_directory(save_dir + "/sub");
       }},
      {"a stored page deleted by hand",
       [&] {
         for (const auto& name : NamesIn(save_dir)) {
           if (name != "123.000" && name[0] != '.' && name.find('.') != std::string::npos &&
               name != "notes.txt") {
             std::filesystem::remove(save_dir + "/" + name);
             break;
           }
         }
       }},
      {"a page grown in place",
       [&] { std::ofstream(save_dir + "/123.000", std::ios::app) << "longer"; }},
  };
  for (const auto& step : kSteps) {
    step.change();
    agree(step.what);
  }
}

// A change made by hand a moment before a request is seen by that very
// request: no WaitUntil here. The index hears of such changes from the
// kernel a little later; the request has to take them in itself. A few
// rounds each, as one lucky round proves little.
TEST(FileCacheStoreTest, ChangeByHandRightBeforeARequestIsSeenByIt) {
  const std::string from_origin = "HTTP/1.0 200 OK\r\n\r\nfrom the origin";
  TestOrigin origin(TestOrigin::Fixed(from_origin));
  ProxyUnderTest proxy("[General]\nClearTimer=0\n[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n",
                       "Caching=1\nMaxSaveSize=10\n");  // nothing from the origin is stored
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};
  const std::string save_dir = proxy.process().work_dir() + "/SaveData";
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_directory(save_dir); }, 10000));

  for (int round = 0; round < 10; ++round) {
    const std::string path = "/placed-" + std::to_string(round);
    const std::string key =
        std::to_string(ExpectedPageKey("127.0.0.1:" + std::to_string(origin.port()) + path));
    const std::string by_hand = "HTTP/1.0 200 OK\r\n\r\n" + BinaryBody(1000 + round);
    std::ofstream(save_dir + "/" + key + ".000", std::ios::binary) << by_hand;
    EXPECT_EQ(proxy.Exchange(ProxyRequest("GET", origin.port(), path)), by_hand)
        << "round " << round << ": a page placed just before the request is not served";
  }

  for (int round = 0; round < 10; ++round) {
    std::filesystem::create_directory(save_dir + "/folder-" + std::to_string(round));
    const std::string page = admin.ServerPage();
    EXPECT_EQ(ServerValue(page, "Количество объектов в кэше:"), FiguresOf(save_dir).first)
        << "round " << round << ": a folder made just before the page is not counted";
  }
}

}  // namespace
}  // namespace zelt::test
