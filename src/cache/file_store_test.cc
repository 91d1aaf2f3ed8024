#include "cache/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_testutil.h"
#include "cache/file_index.h"
#include "cache/time_code.h"
#include "core/server_state.h"

namespace zelt {
namespace {

// The page URL of every page here but those of the URL cases.
constexpr char kPageUrl[] = "127.0.0.1:8080/page";

using test::FakeClock;
using test::TempCacheDir;
using Names = std::set<std::string>;

// Every byte value, zeros included, and more than one read block.
std::string BinaryPage(size_t size) {
  std::string page(size, '\0');
  for (size_t i = 0; i < size; ++i) page[i] = static_cast<char>(i * 7 % 256);
  return page;
}

// Every case runs twice: with the in-memory index of the directory, and
// without it (as while the index cannot follow the directory). What the
// store returns must not depend on it.
class FileStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  FileStoreTest() {
    if (indexed()) StartCacheIndex();
  }
  ~FileStoreTest() override { StopCacheIndex(); }

  bool indexed() const { return GetParam(); }
  // Waits until the index has taken in what the test changed by hand.
  void Settle() {
    if (indexed()) {
      ASSERT_TRUE(CacheIndexForTest().WaitForNoticesForTest(std::chrono::seconds(10)));
    }
  }

  TempCacheDir dir_;
  FakeClock clock_;
};

INSTANTIATE_TEST_SUITE_P(IndexedOrListed, FileStoreTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Indexed" : "Listed";
                         });

TEST_P(FileStoreTest, PageIsFileNamedByKeyAndMinute) {
  clock_.SetUptime(2, 5, 40);
  FileStoreWrite(1611426377, kPageUrl, "<html>page</html>");
  clock_.SetUptime(0, 0, 59);
  FileStoreWrite(-1171937751, kPageUrl, "negative");
  EXPECT_EQ(dir_.Names(), (Names{"1611426377.03H", "-1171937751.000"}));
  EXPECT_EQ(dir_.Get("1611426377.03H"), "<html>page</html>");  // the page and nothing else

  std::string page;
  ASSERT_TRUE(FileStoreRead(1611426377, kPageUrl, &page));
  EXPECT_EQ(page, "<html>page</html>");
  ASSERT_TRUE(FileStoreRead(-1171937751, kPageUrl, &page));
  EXPECT_EQ(page, "negative");
}

TEST_P(FileStoreTest, PagesComeBackByteForByte) {
  for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{999999}}) {
    const std::string written = BinaryPage(size);
    FileStoreWrite(7, kPageUrl, written);
    std::string read;
    ASSERT_TRUE(FileStoreRead(7, kPageUrl, &read)) << size;
    EXPECT_EQ(read, written) << size;
  }
  EXPECT_EQ(dir_.Names(), (Names{"7.000"}));  // one minute, one file, no leftovers
}

TEST_P(FileStoreTest, ZeroLengthFileIsAHitWithAnEmptyPage) {
  dir_.Put("5.000", "");
  Settle();
  std::string page = "stale";
  ASSERT_TRUE(FileStoreRead(5, kPageUrl, &page));
  EXPECT_EQ(page, "");
}

TEST_P(FileStoreTest, AnyFileOfTheKeyIsAHitWhoeverPutItThere) {
  dir_.Put("42.zz", "by hand");
  Settle();
  std::string page;
  ASSERT_TRUE(FileStoreRead(42, kPageUrl, &page));
  EXPECT_EQ(page, "by hand");
}

// A name is a key's page exactly when it begins with the key in signed
// decimal and a ".", nothing more and nothing less.
TEST_P(FileStoreTest, KeyMatchesExactlyTheNamesThatBeginWithIt) {
  const struct {
    const char* name;
    int32_t key;       // the key it must be found under
    int32_t near_key;  // a key it must not be found under
  } kCases[] = {
      {"2147483647.000", 2147483647, 214748364},
      {"-2147483648.1", INT32_MIN, 2147483647},
      {"0.abc", 0, 1},
      {"6.", 6, 61},           // an empty extension still matches
      {"9.000.extra", 9, 90},  // so does one with a dot in it
      {"10..x", 10, 1},
      {"-5.x", -5, 5},
      {"042.000", 12345, 42},                // leading zero: no key is written so
      {"-0.000", 12346, 0},                  // neither is "-0"
      {"+7.000", 12347, 7},                  // nor "+"
      {"2147483648.000", 12348, INT32_MIN},  // beyond 32 bits
      {"11x.000", 12349, 11},
      {"5", 12350, 5},  // no dot at all
  };
  for (const auto& c : kCases) {
    dir_.Put(c.name, c.name);  // alone in the directory
    Settle();
    std::string page;
    const bool has_key = std::string(c.name).starts_with(std::to_string(c.key) + '.');
    EXPECT_EQ(FileStoreRead(c.key, kPageUrl, &page), has_key) << c.name;
    if (has_key) {
      EXPECT_EQ(page, c.name);
    }
    EXPECT_FALSE(FileStoreRead(c.near_key, kPageUrl, &page)) << c.name << " under " << c.near_key;
    EXPECT_EQ(CacheDirCount(), 1) << c.name;
    std::filesystem::remove(dir_.PathOf(c.name));
    Settle();
  }
}

// Our own changes need no notice from the kernel to be seen: with the
// notices thrown away, a page stored is a hit and a page removed a miss on
// the very next call, and the figures follow.
TEST_P(FileStoreTest, OwnWritesAndDeletionsAreSeenAtOnce) {
  if (indexed()) CacheIndexForTest().DropNoticesForTest(true);
  std::string page;
  FileStoreWrite(61, kPageUrl, std::string(300, 'a'));
  ASSERT_TRUE(FileStoreRead(61, kPageUrl, &page));
  EXPECT_EQ(page, std::string(300, 'a'));
  FileStoreWrite(61, kPageUrl, "shorter");  // same minute: replaced
  ASSERT_TRUE(FileStoreRead(61, kPageUrl, &page));
  EXPECT_EQ(page, "shorter");
  FileStoreWrite(62, kPageUrl, "x");
  EXPECT_EQ(CacheDirCount(), 2);
  EXPECT_EQ(CacheDirSize(), 8);
  EXPECT_TRUE(RemoveCacheEntry("61.000"));
  EXPECT_FALSE(FileStoreRead(61, kPageUrl, &page));
  EXPECT_EQ(CacheDirCount(), 1);
  EXPECT_EQ(CacheDirSize(), 1);
  if (indexed()) CacheIndexForTest().DropNoticesForTest(false);
}

// Whoever changes the directory, the very next call sees the change: no
// waiting for the index to hear of it. A few rounds on new keys, as one
// lucky round proves little.
TEST_P(FileStoreTest, ChangesByHandRightBeforeACallAreSeenByIt) {
  std::string page;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string key = std::to_string(1000 + round);
    const int32_t count = CacheDirCount();
    dir_.Put(key + ".000", "placed " + key);
    ASSERT_TRUE(FileStoreRead(1000 + round, kPageUrl, &page)) << "placed";
    EXPECT_EQ(page, "placed " + key);

    // Replaced under another name of the key: the old name is gone, the new
    // one not yet heard of.
    std::filesystem::remove(dir_.PathOf(key + ".000"));
    dir_.Put(key + ".001", "replaced " + key);
    ASSERT_TRUE(FileStoreRead(1000 + round, kPageUrl, &page)) << "replaced";
    EXPECT_EQ(page, "replaced " + key);

    std::filesystem::remove(dir_.PathOf(key + ".001"));
    EXPECT_FALSE(FileStoreRead(1000 + round, kPageUrl, &page)) << "deleted";

    std::filesystem::create_directory(dir_.PathOf("sub" + key));
    EXPECT_EQ(CacheDirCount(), count + 1) << "subdirectory";
  }
}

TEST_P(FileStoreTest, SameMinuteReplacesLaterMinuteAdds) {
  clock_.SetUptime(0, 3, 0);
  FileStoreWrite(9, kPageUrl, "first");
  clock_.SetUptime(0, 3, 59);
  FileStoreWrite(9, kPageUrl, "second");
  EXPECT_EQ(dir_.Names(), (Names{"9.003"}));
  EXPECT_EQ(dir_.Get("9.003"), "second");

  clock_.SetUptime(0, 4, 0);
  FileStoreWrite(9, kPageUrl, "third");
  EXPECT_EQ(dir_.Names(), (Names{"9.003", "9.004"}));
  std::string page;
  ASSERT_TRUE(FileStoreRead(9, kPageUrl, &page));
  EXPECT_TRUE(page == "second" || page == "third") << page;
}

// Two URLs of one key (the key folds case) stored in one minute: each is
// served its own page, a third URL of the key neither, a file placed by
// hand any of them. Before, the second URL was served the first one's page.
TEST_P(FileStoreTest, EachUrlOfAKeyIsServedOnlyItsOwnPage) {
  clock_.SetUptime(0, 3, 0);
  FileStoreWrite(11, "h/PAGE", "first URL's");
  FileStoreWrite(11, "h/Page", "second URL's");
  EXPECT_EQ(dir_.Names(), (Names{"11.003", "11.1.003"}));
  const auto expect_pages = [&](const std::string& first, const std::string& second) {
    std::string page;
    ASSERT_TRUE(FileStoreRead(11, "h/PAGE", &page));
    EXPECT_EQ(page, first);
    ASSERT_TRUE(FileStoreRead(11, "h/Page", &page));
    EXPECT_EQ(page, second);
  };
  expect_pages("first URL's", "second URL's");
  std::string page = "untouched";
  EXPECT_FALSE(FileStoreRead(11, "h/page", &page));
  EXPECT_EQ(page, "untouched");

  // Stored again in the same minute, a URL replaces its own file only.
  clock_.SetUptime(0, 3, 30);
  FileStoreWrite(11, "h/Page", "second URL's, newer");
  FileStoreWrite(11, "h/PAGE", "first URL's, newer");
  EXPECT_EQ(dir_.Names(), (Names{"11.003", "11.1.003"}));
  expect_pages("first URL's, newer", "second URL's, newer");

  dir_.Put("11.zz", "by hand");
  Settle();
  ASSERT_TRUE(FileStoreRead(11, "h/page", &page));
  EXPECT_EQ(page, "by hand");
  expect_pages("first URL's, newer", "second URL's, newer");
}

// Each minute takes a few URLs of one key; the rest are not stored, rather
// than served another URL's page.
TEST_P(FileStoreTest, UrlsOfOneKeyBeyondTheNamesOfAMinuteAreNotStored) {
  for (int n = 0; n < 20; ++n) FileStoreWrite(12, "h/" + std::to_string(n), std::to_string(n));
  const size_t stored = dir_.Names().size();
  EXPECT_GE(stored, 2u);
  EXPECT_LT(stored, 20u);
  for (int n = 0; n < 20; ++n) {
    std::string page;
    if (FileStoreRead(12, "h/" + std::to_string(n), &page)) {
      EXPECT_EQ(page, std::to_string(n));
    } else {
      EXPECT_GE(static_cast<size_t>(n), stored) << "stored, yet missed";
    }
  }
}

TEST_P(FileStoreTest, MissesLeaveThePageUntouched) {
  dir_.Put("123.000", "other key");
  dir_.Put(".12.000", "a dot-name is never a page");
  std::filesystem::create_directory(dir_.PathOf("77.000"));  // matches, cannot be read
  // A FIFO under a page's name once blocked the client thread in open().
  ASSERT_EQ(::mkfifo(dir_.PathOf("78.000").c_str(), 0644), 0);
  Settle();
  const struct {
    const char* what;
    int32_t key;
  } kCases[] = {
      {"no file of the key", 1},
      {"a key that is a prefix of another", 12},
      {"the match is a directory", 77},
      {"the match is a FIFO", 78},
  };
  for (const auto& c : kCases) {
    std::string page = "untouched";
    EXPECT_FALSE(FileStoreRead(c.key, kPageUrl, &page)) << c.what;
    EXPECT_EQ(page, "untouched") << c.what;
  }
}

TEST_P(FileStoreTest, CachingOffNeitherReadsNorWrites) {
  dir_.Put("3.000", "there");
  Settle();
  ServerState.Caching = 0;
  std::string page;
  EXPECT_FALSE(FileStoreRead(3, kPageUrl, &page));
  FileStoreWrite(4, kPageUrl, "not stored");
  EXPECT_EQ(dir_.Names(), (Names{"3.000"}));
}

TEST_P(FileStoreTest, MissingDirectoryIsAMissAndStoresNothing) {
  ServerState.SaveDir = dir_.PathOf("absent");
  if (indexed()) StartCacheIndex();  // an index of a directory that is not there
  std::string page;
  EXPECT_FALSE(FileStoreRead(3, kPageUrl, &page));
  FileStoreWrite(3, kPageUrl, "nowhere");
  EXPECT_FALSE(std::filesystem::exists(dir_.PathOf("absent")));
  EXPECT_EQ(CacheDirCount(), 0);
  EXPECT_EQ(CacheDirSize(), 0);
}

// A write cut short (here by a file-size limit, as by a full disk) must
// leave neither a partial page nor its temporary file behind.
TEST_P(FileStoreTest, FailedWriteLeavesNoFile) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  rlimit limit{}, saved_limit{};
  ::getrlimit(RLIMIT_FSIZE, &saved_limit);
  limit.rlim_cur = 10000;
  limit.rlim_max = saved_limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  FileStoreWrite(8, kPageUrl, BinaryPage(50000));
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(dir_.Names(), Names{});

  // The rename fails too when the page's name is taken by a directory.
  std::filesystem::create_directory(dir_.PathOf("8.000"));
  std::filesystem::create_directory(dir_.PathOf("8.000/inside"));
  Settle();
  FileStoreWrite(8, kPageUrl, "page");
  EXPECT_EQ(dir_.Names(), (Names{"8.000"}));
}

TEST_P(FileStoreTest, DirSizeAndCountSkipDotNames) {
  dir_.Put("1.000", std::string(100, 'a'));
  dir_.Put("2.001", std::string(23, 'b'));
  dir_.Put("3", "");  // no time code: still an object
  dir_.Put(".hidden", std::string(1000, 'c'));
  dir_.Put(".1.000.1-1.tmp", std::string(1000, 'd'));
  std::filesystem::create_directory(dir_.PathOf("sub"));  // one object of size 0
  Settle();
  EXPECT_EQ(CacheDirCount(), 4);
  EXPECT_EQ(CacheDirSize(), 123);
}

TEST_P(FileStoreTest, DirSizeTakesLow32BitsAndWraps) {
  // Sparse files: lengths without the disk space.
  auto make = [&](const std::string& name, off_t length) {
    const int fd = ::open(dir_.PathOf(name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ::close(fd);
  };
  make("1.000", (off_t{1} << 32) + 5);  // counts as 5
  Settle();
  EXPECT_EQ(CacheDirSize(), 5);
  make("2.000", 2147483647);
  Settle();
  EXPECT_EQ(CacheDirSize(), -2147483644);  // 2147483652 wrapped
}

TEST_P(FileStoreTest, StaleTemporaryFilesAreRemoved) {
  dir_.Put(".123.000.4242-7.tmp", "cut short by a crash");
  dir_.Put(".-5.01A.1-0.tmp", "cut short by a crash");
  dir_.Put(".keep", "not ours");
  dir_.Put(".x.tmp", "not ours either");
  dir_.Put("123.000", "a page");
  RemoveStaleTemporaryFiles();
  EXPECT_EQ(dir_.Names(), (Names{".keep", ".x.tmp", "123.000"}));
}

TEST_P(FileStoreTest, ListsAndRemovesEntriesWithoutDotNames) {
  dir_.Put("1.000", "");
  dir_.Put("2.000", "");
  dir_.Put(".3.000", "");
  Settle();
  std::set<std::string> seen;
  ForEachCacheEntry([&](std::string_view name) { seen.emplace(name); });
  EXPECT_EQ(seen, (Names{"1.000", "2.000"}));
  EXPECT_TRUE(RemoveCacheEntry("1.000"));
  EXPECT_TRUE(RemoveCacheEntry("1.000"));  // already gone counts as gone
  std::filesystem::create_directory(dir_.PathOf("sub"));
  EXPECT_FALSE(RemoveCacheEntry("sub"));
  EXPECT_EQ(dir_.Names(), (Names{"2.000", ".3.000", "sub"}));
}

// Readers and writers of one key at once. Every page that a writer stores is
// recognisable whole: its length and its fill byte go together, so a reader
// that got a file still being filled (empty or cut short) sees a mismatch.
using PageWriter = std::function<void(int32_t, const std::string&)>;

std::string StressPage(int writer, int round) {
  const int kind = (writer * 7 + round) % 16;
  return std::string(65536 + kind * 4099, static_cast<char>('a' + kind));
}

bool IsWholeStressPage(const std::string& page) {
  if (page.empty()) return false;
  const int kind = page[0] - 'a';
  if (kind < 0 || kind >= 16 || page.size() != size_t{65536} + kind * 4099) return false;
  return page.find_first_not_of(page[0]) == std::string::npos;
}

constexpr int32_t kStressKey = -1234;

void WriteToStore(int32_t key, const std::string& page) { FileStoreWrite(key, kPageUrl, page); }

// Returns the number of torn pages the readers saw.
int RunStress(const PageWriter& write) {
  constexpr int kWriters = 4, kReaders = 4, kRounds = 300;
  constexpr int32_t kKey = kStressKey;
  write(kKey, StressPage(0, 0));  // the key exists before the readers start
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> torn{0};
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) write(kKey, StressPage(w, round));
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      // Bounded: at most this many lookups, and none once the writers are done.
      for (int i = 0; i < 20 * kRounds && writers_left.load() > 0; ++i) {
        std::string page;
        if (!FileStoreRead(kKey, kPageUrl, &page)) continue;
        hits.fetch_add(1);
        if (!IsWholeStressPage(page)) torn.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(hits.load(), 0);
  return torn.load();
}

TEST_P(FileStoreTest, ConcurrentReadersNeverSeeAPartialPage) {
  EXPECT_EQ(RunStress(WriteToStore), 0);
  for (const std::string& name : dir_.Names()) {
    EXPECT_NE(name[0], '.') << "temporary file left behind: " << name;
  }
}

// The stress above has teeth: the same load with a store that writes in
// place (create-and-truncate, then write) hands readers torn pages, and the
// readers see them. Without this, a stress that stopped reaching the race
// (too few rounds, a reader that never overlaps a write) would pass the
// store unseen. Each of thirty runs here saw thousands of torn pages.
TEST_P(FileStoreTest, InPlaceWriterTearsPagesThatTheStressSees) {
  const PageWriter write_in_place = [&](int32_t key, const std::string& page) {
    const std::string path = dir_.PathOf(std::to_string(key) + ".000");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, page.data(), page.size());
    ::close(fd);
  };
  // This writer goes round the store: the index must have seen the file
  // before the readers start, or every lookup is a miss.
  write_in_place(kStressKey, StressPage(0, 0));
  Settle();
  EXPECT_GT(RunStress(write_in_place), 0);
}

}  // namespace
}  // namespace zelt
