#include "cache/file_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_testutil.h"
#include "support/wait.h"

namespace zelt {
namespace {

// The page URL of the pages here.
constexpr char kPageUrl[] = "127.0.0.1:8080/page";

using test::TempCacheDir;
using Answer = FileIndex::Answer;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// How soon a change made by hand must show: the index promises a second.
constexpr milliseconds kSeenWithin{1000};
constexpr milliseconds kSettle{10000};

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// What the index should say, worked out from the directory itself: the keys
// that have a name, the count and the wrapping byte sum.
struct DirectoryView {
  std::set<int32_t> keys;
  int32_t count = 0;
  int32_t size = 0;
};

DirectoryView LookAt(const std::string& directory, const std::vector<int32_t>& keys) {
  DirectoryView view;
  uint32_t size = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') continue;
    ++view.count;
    if (entry.is_regular_file(error) && !entry.is_symlink(error)) {
      size += static_cast<uint32_t>(entry.file_size(error));
    }
    for (int32_t key : keys) {
      if (name.starts_with(std::to_string(key) + '.')) view.keys.insert(key);
    }
  }
  view.size = static_cast<int32_t>(size);
  return view;
}

// Whether the index and the directory agree on `keys` and on the figures;
// `why` says how they differ.
bool Agrees(const FileIndex& index, const std::string& directory, const std::vector<int32_t>& keys,
            std::string* why) {
  const DirectoryView view = LookAt(directory, keys);
  for (int32_t key : keys) {
    std::string name;
    const Answer answer = index.FindName(key, kPageUrl, &name);
    const Answer expected = view.keys.count(key) ? Answer::kHit : Answer::kMiss;
    if (answer != expected) {
      *why = "key " + std::to_string(key) + ": index says " + std::to_string(int(answer));
      return false;
    }
    if (answer == Answer::kHit && !name.starts_with(std::to_string(key) + '.')) {
      *why = "key " + std::to_string(key) + " found as " + name;
      return false;
    }
  }
  int32_t count = -1, size = -1;
  if (!index.Totals(&count, &size) || count != view.count || size != view.size) {
    *why = "totals " + std::to_string(count) + "/" + std::to_string(size) + ", directory " +
           std::to_string(view.count) + "/" + std::to_string(view.size);
    return false;
  }
  return true;
}

class FileIndexTest : public ::testing::Test {
 protected:
  // The cache directory one level down, so that tests can replace it.
  FileIndexTest() : cache_(dir_.PathOf("cache")) { fs::create_directory(cache_); }

  std::string In(const std::string& name) const { return cache_ + "/" + name; }
  Answer Find(int32_t key) const {
    std::string name;
    return index_.FindName(key, kPageUrl, &name);
  }
  // Polls until the index agrees with the directory on `keys`.
  ::testing::AssertionResult AgreesWithin(const std::vector<int32_t>& keys, milliseconds limit) {
    std::string why;
    if (test::WaitUntil([&] { return Agrees(index_, cache_, keys, &why); }, limit)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << why;
  }

  TempCacheDir dir_;
  std::string cache_;
  FileIndex index_;
};

TEST_F(FileIndexTest, StartListsWhatIsThereAndStopForgetsIt) {
  WriteFile(In("1.000"), "12345");
  WriteFile(In("-2.ABC"), "67");
  WriteFile(In("no-key"), "8");
  WriteFile(In(".hidden"), "never counted");
  fs::create_directory(In("3.000"));
  EXPECT_EQ(Find(1), Answer::kUnknown);  // not started: knows nothing

  index_.Start(cache_);
  std::string why;
  EXPECT_TRUE(Agrees(index_, cache_, {1, -2, 3, 4}, &why)) << why;  // at once, no waiting

  index_.Stop();
  EXPECT_EQ(Find(1), Answer::kUnknown);
  int32_t count, size;
  EXPECT_FALSE(index_.Totals(&count, &size));
}

// The store's own changes call Refresh; with every notice thrown away, only
// Refresh can have told the index.
TEST_F(FileIndexTest, RefreshTakesInAChangeAtOnce) {
  index_.Start(cache_);
  index_.DropNoticesForTest(true);
  const std::vector<int32_t> keys = {5};
  std::string why;

  WriteFile(In("5.000"), "page");
  index_.Refresh("5.000");
  EXPECT_TRUE(Agrees(index_, cache_, keys, &why)) << why;
  WriteFile(In("5.000"), "a longer page");
  index_.Refresh("5.000");
  EXPECT_TRUE(Agrees(index_, cache_, keys, &why)) << why;
  fs::remove(In("5.000"));
  index_.Refresh("5.000");
  EXPECT_TRUE(Agrees(index_, cache_, keys, &why)) << why;
  index_.Refresh("5.000");           // twice gone is still gone
  index_.Refresh(".5.000.1-1.tmp");  // temporary names are never entries
  EXPECT_TRUE(Agrees(index_, cache_, keys, &why)) << why;
}

// Whatever anybody does to the directory by hand shows in the index within
// a second, each step on top of the last.
TEST_F(FileIndexTest, ChangesByHandShowWithinASecond) {
  const std::string outside = dir_.PathOf("outside");
  fs::create_directory(outside);
  index_.Start(cache_);
  const struct {
    const char* what;
    std::function<void()> change;
  } kSteps[] = {
      {"file written", [&] { WriteFile(In("100.000"), "0123456789"); }},
      {"file grown in place",
       [&] { std::ofstream(In("100.000"), std::ios::binary | std::ios::app) << "more"; }},
      {"file copied in", [&] { fs::copy_file(In("100.000"), In("106.00A")); }},
      {"renamed inside", [&] { fs::rename(In("100.000"), In("101.000")); }},
      {"moved in from outside",
       [&] {
         WriteFile(outside + "/102.000", "moved");
         fs::rename(outside + "/102.000", In("102.000"));
       }},
      // (A file changed in place through one of two links is not shown:
      // only the name used comes with a notice.)
      {"hard link", [&] { fs::create_hard_link(In("106.00A"), In("103.000")); }},
      {"subdirectory", [&] { fs::create_directory(In("104.000")); }},
      {"symbolic link", [&] { fs::create_symlink("101.000", In("105.000")); }},
      {"truncated by path", [&] { ASSERT_EQ(::truncate(In("101.000").c_str(), 3), 0); }},
      {"file deleted", [&] { fs::remove(In("101.000")); }},
      {"moved out", [&] { fs::rename(In("102.000"), outside + "/102.000"); }},
      {"subdirectory removed", [&] { fs::remove(In("104.000")); }},
      {"everything deleted",
       [&] {
         for (const auto& entry : fs::directory_iterator(cache_)) fs::remove(entry.path());
       }},
  };
  for (const auto& step : kSteps) {
    step.change();
    EXPECT_TRUE(AgreesWithin({100, 101, 102, 103, 104, 105, 106}, kSeenWithin)) << step.what;
  }
}

// What a lookup for `url` finds under `key`: a name, "miss" or "unknown".
std::string Found(const FileIndex& index, int32_t key, std::string_view url) {
  std::string name;
  switch (index.FindName(key, url, &name)) {
    case Answer::kHit:
      return name;
    case Answer::kMiss:
      return "miss";
    case Answer::kUnknown:
      return "unknown";
  }
  return "?";
}

// Stores a page of `url` under `name` as the file store does.
void StorePage(FileIndex& index, const std::string& path, const std::string& name,
               std::string_view url) {
  ASSERT_TRUE(index.Claim(name, url)) << name;
  WriteFile(path, "page of " + std::string(url));
  index.Written(name, static_cast<uint32_t>(("page of " + std::string(url)).size()),
                /*created=*/false);
}

// Two URLs of one key: each finds its own name and no other URL finds
// either, through everything that replaces the index's contents (a new
// listing, a stop and a start again); a URL goes only with its file.
TEST_F(FileIndexTest, EachNameServesOnlyTheUrlItWasStoredFor) {
  using Match = FileIndex::Match;
  index_.Start(cache_);
  StorePage(index_, In("7.000"), "7.000", "h/PAGE");
  EXPECT_FALSE(index_.Claim("7.000", "h/Page"));  // another URL's name: take another
  StorePage(index_, In("7.1.000"), "7.1.000", "h/Page");
  // `third`: what a third URL of the key finds.
  const auto expect_own_pages = [&](const std::string& when, const std::string& third = "miss") {
    EXPECT_EQ(Found(index_, 7, "h/PAGE"), "7.000") << when;
    EXPECT_EQ(Found(index_, 7, "h/Page"), "7.1.000") << when;
    EXPECT_EQ(Found(index_, 7, "h/page"), third) << when;
  };
  expect_own_pages("stored");

  index_.SimulateOverflowForTest();  // a new listing
  ASSERT_TRUE(index_.WaitForNoticesForTest(kSettle));
  expect_own_pages("after a new listing");
  index_.Stop();
  // Known while stopped, for lookups that list the directory themselves.
  EXPECT_EQ(index_.Serves("7.000", "h/Page"), Match::kNo);
  EXPECT_EQ(index_.Serves("7.1.000", "h/Page"), Match::kSameUrl);
  index_.Start(cache_);
  expect_own_pages("stopped and started again");

  // A file placed by hand is served for any URL, after a URL's own.
  WriteFile(In("7.zz"), "by hand");
  ASSERT_TRUE(index_.WaitForNoticesForTest(kSettle));
  expect_own_pages("beside a file placed by hand", "7.zz");

  // Deleted and put back by hand: whose it is, nobody knows any more.
  fs::remove(In("7.000"));
  index_.Refresh("7.000");
  EXPECT_EQ(index_.Serves("7.000", "h/Page"), Match::kUnknownUrl);
  // Deleted while the notices were lost: the next listing lets the URL go.
  index_.DropNoticesForTest(true);
  fs::remove(In("7.1.000"));
  ASSERT_TRUE(index_.WaitForNoticesForTest(kSettle));
  index_.DropNoticesForTest(false);
  EXPECT_EQ(index_.Serves("7.1.000", "h/PAGE"), Match::kNo);
  index_.SimulateOverflowForTest();
  EXPECT_TRUE(test::WaitUntil(
      [&] { return index_.Serves("7.1.000", "h/PAGE") == Match::kUnknownUrl; }, kSeenWithin));
}

// A claimed name is its URL's before the file is there and while it is
// being written: the notice of the new file must not hand it to another URL
// in the meantime. A claim given up without a file leaves the name free.
TEST_F(FileIndexTest, ClaimedNameIsItsUrlsFromTheStart) {
  index_.Start(cache_);
  ASSERT_TRUE(index_.Claim("9.000", "h/A"));
  WriteFile(In("9.000"), "being written");
  index_.Refresh("9.000");  // as the notice would
  EXPECT_EQ(Found(index_, 9, "h/B"), "miss");
  EXPECT_EQ(Found(index_, 9, "h/A"), "9.000");
  fs::remove(In("9.000"));
  index_.Refresh("9.000");  // gone meanwhile: the claim holds the name
  EXPECT_FALSE(index_.Claim("9.000", "h/B"));
  index_.Abandon("9.000");
  EXPECT_TRUE(index_.Claim("9.000", "h/B"));
  index_.Abandon("9.000");
}

// Notices the kernel could not queue are lost for good; it says so
// (IN_Q_OVERFLOW) and a new listing must make up for them.
TEST_F(FileIndexTest, LostNoticesAreMadeUpForByANewListing) {
  WriteFile(In("201.000"), "there before");
  index_.Start(cache_);
  index_.DropNoticesForTest(true);
  WriteFile(In("200.000"), "new");
  fs::remove(In("201.000"));
  ASSERT_TRUE(index_.WaitForNoticesForTest(kSettle));
  // The notices are gone: the index is behind the directory.
  EXPECT_EQ(Find(200), Answer::kMiss);
  EXPECT_EQ(Find(201), Answer::kHit);

  index_.DropNoticesForTest(false);
  index_.SimulateOverflowForTest();
  EXPECT_TRUE(AgreesWithin({200, 201}, kSeenWithin));
}

// The directory itself may go and come back, be replaced by a new one under
// the same path, or be taken away with its parent; the index follows the
// path, never a directory that no longer is the cache.
TEST_F(FileIndexTest, FollowsTheDirectoryWhenItIsRemovedOrReplaced) {
  const std::string parent = dir_.PathOf("parent");
  const std::string cache = parent + "/cache";
  const struct {
    const char* what;
    std::function<void()> take_away;
  } kCases[] = {
      {"removed", [&] { fs::remove_all(cache); }},
      {"renamed away", [&] { fs::rename(cache, dir_.PathOf("old-cache")); }},
      {"parent renamed away", [&] { fs::rename(parent, dir_.PathOf("old-parent")); }},
  };
  for (const auto& c : kCases) {
    fs::create_directories(cache);
    WriteFile(cache + "/300.000", "in the first directory");
    index_.Start(cache);
    ASSERT_EQ(Find(300), Answer::kHit) << c.what;

    c.take_away();
    // Gone: nothing of it may be served any more.
    EXPECT_TRUE(test::WaitUntil([&] { return Find(300) != Answer::kHit; }, kSeenWithin)) << c.what;

    fs::create_directories(cache);
    WriteFile(cache + "/301.000", "in the new directory");
    std::string why;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          return Agrees(index_, cache, {300, 301}, &why);
        },
        kSeenWithin))
        << c.what << ": " << why;
    index_.Stop();
    fs::remove_all(parent);
    fs::remove_all(dir_.PathOf("old-cache"));
    fs::remove_all(dir_.PathOf("old-parent"));
  }
}

// A change made a moment before a call has its notice queued but most
// likely not yet read (the reader thread lets notices gather for a while):
// the call itself must take it in, with no waiting in between. Each case
// runs a few rounds on new names, as one lucky round proves little.
TEST_F(FileIndexTest, ChangeMadeRightBeforeACallIsSeenByIt) {
  index_.Start(cache_);
  int round = 0;
  auto key = [&](int offset) { return 500000 + 10 * round + offset; };
  auto name = [&](int offset, const char* code) { return std::to_string(key(offset)) + code; };
  auto totals = [&] {
    int32_t count = -1, size = -1;
    EXPECT_TRUE(index_.Totals(&count, &size));
    return std::make_pair(count, size);
  };
  const struct {
    const char* what;
    std::function<void()> check;
  } kCases[] = {
      {"file placed: found",
       [&] {
         WriteFile(In(name(0, ".000")), "page");
         std::string found;
         EXPECT_EQ(index_.FindName(key(0), kPageUrl, &found), Answer::kHit);
         EXPECT_EQ(found, name(0, ".000"));
       }},
      {"file renamed into place from a hidden name: found",
       [&] {
         WriteFile(In("." + name(1, ".tmp")), "page");
         fs::rename(In("." + name(1, ".tmp")), In(name(1, ".00A")));
         EXPECT_EQ(Find(key(1)), Answer::kHit);
       }},
      {"file placed: counted with its size",
       [&] {
         const auto before = totals();
         WriteFile(In(name(2, ".000")), "12345");
         EXPECT_EQ(totals(), std::make_pair(before.first + 1, before.second + 5));
       }},
      {"subdirectory made: counted",
       [&] {
         const auto before = totals();
         fs::create_directory(In("sub" + std::to_string(round)));
         EXPECT_EQ(totals(), std::make_pair(before.first + 1, before.second));
       }},
      {"file deleted: no longer counted",
       [&] {
         WriteFile(In(name(3, ".000")), "1234567");
         ASSERT_EQ(Find(key(3)), Answer::kHit);
         const auto before = totals();
         fs::remove(In(name(3, ".000")));
         EXPECT_EQ(totals(), std::make_pair(before.first - 1, before.second - 7));
       }},
      // A hit is not checked against the queue (that would cost every hit a
      // system call): the caller opens the name, finds it gone, refreshes
      // it and asks again, and that answer must take in everything queued.
      {"file deleted: a miss once the caller finds the name gone",
       [&] {
         WriteFile(In(name(4, ".000")), "page");
         ASSERT_EQ(Find(key(4)), Answer::kHit);
         fs::remove(In(name(4, ".000")));
         std::string found;
         if (index_.FindName(key(4), kPageUrl, &found) == Answer::kHit) {
           EXPECT_FALSE(fs::exists(In(found)));
           index_.Refresh(found);
         }
         EXPECT_EQ(Find(key(4)), Answer::kMiss);
       }},
      {"file replaced under another name of its key: the new name",
       [&] {
         WriteFile(In(name(5, ".000")), "old page");
         ASSERT_EQ(Find(key(5)), Answer::kHit);
         fs::rename(In(name(5, ".000")), In(name(5, ".001")));
         std::string found;
         if (index_.FindName(key(5), kPageUrl, &found) == Answer::kHit && !fs::exists(In(found))) {
           index_.Refresh(found);
           found.clear();
           EXPECT_EQ(index_.FindName(key(5), kPageUrl, &found), Answer::kHit);
         }
         EXPECT_EQ(found, name(5, ".001"));
       }},
  };
  for (round = 0; round < 20; ++round) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.what);
      c.check();
    }
  }
  std::string why;
  EXPECT_TRUE(Agrees(index_, cache_, {}, &why)) << why;
}

// The creation notice of a page the store linked into place is taken in
// without a look at the file. Whatever is done to the name after the write
// must still show: whether its notice comes in the batch of the creation
// or in a later one, and whether the write was ours or came by hand.
TEST_F(FileIndexTest, OwnCreationsTakenInWithoutALookHideNothingDoneAfterThem) {
  index_.Start(cache_);
  int key = 700000;
  // Links a page of `size` bytes into place as the store does: the name
  // comes into being in one step, with one notice.
  auto link_page = [&](const std::string& name, size_t size, bool ours) {
    if (ours) {
      ASSERT_TRUE(index_.Claim(name, kPageUrl));
    }
    WriteFile(In(".staging"), std::string(size, 'p'));
    ASSERT_EQ(::link(In(".staging").c_str(), In(name).c_str()), 0) << name;
    fs::remove(In(".staging"));
    if (ours) index_.Written(name, static_cast<uint32_t>(size), /*created=*/true);
  };
  const struct {
    const char* what;
    std::function<void(const std::string& name)> change;  // done to the name after the write
  } kChanges[] = {
      {"nothing", [](const std::string&) {}},
      {"deleted", [&](const std::string& name) { fs::remove(In(name)); }},
      {"rewritten in place, longer",
       [&](const std::string& name) { WriteFile(In(name), "0123456789abcdef"); }},
      {"deleted and made again by hand",
       [&](const std::string& name) {
         fs::remove(In(name));
         link_page(name, 3, /*ours=*/false);
       }},
      {"replaced by a rename",
       [&](const std::string& name) {
         WriteFile(In(".other"), "another page");
         fs::rename(In(".other"), In(name));
       }},
  };
  for (const bool settled_first : {false, true}) {
    for (const auto& c : kChanges) {
      SCOPED_TRACE(std::string(c.what) + (settled_first ? ", in a later batch" : ", same batch"));
      const std::string name = std::to_string(++key) + ".000";
      link_page(name, 7, /*ours=*/true);
      // Applied on its own first, or together with the change's notices.
      if (settled_first) {
        ASSERT_TRUE(index_.WaitForNoticesForTest(kSettle));
      }
      c.change(name);
      // The count takes in what is queued; a hit is not checked against the
      // queue, so the lookups come after it.
      int32_t count = 0, size = 0;
      ASSERT_TRUE(index_.Totals(&count, &size));
      std::string why;
      EXPECT_TRUE(Agrees(index_, cache_, {key}, &why)) << why;
    }
  }
  // Once everything has come in, nothing is left behind either.
  ASSERT_TRUE(index_.WaitForNoticesForTest(kSettle));
  std::string why;
  EXPECT_TRUE(Agrees(index_, cache_, {}, &why)) << why;
}

// The same while the reader thread is kept busy with notices of its own
// (files rewritten in place all the time, which leaves the count alone):
// whichever thread has read the notice of the change, the call must not
// answer before it is applied.
TEST_F(FileIndexTest, ChangeMadeRightBeforeACallIsSeenWhileNoticesPourIn) {
  for (int i = 0; i < 8; ++i) WriteFile(In("busy" + std::to_string(i)), "x");
  index_.Start(cache_);
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int writer = 0; writer < 2; ++writer) {
    busy.emplace_back([&, writer] {
      for (int i = 0; !done.load(); ++i) {
        WriteFile(In("busy" + std::to_string((i * 2 + writer) % 8)), std::string(i % 50, 'b'));
      }
    });
  }
  int32_t base_count = 0, size = 0;
  ASSERT_TRUE(index_.Totals(&base_count, &size));
  for (int round = 0; round < 300; ++round) {
    const int32_t key = 600000 + round;
    WriteFile(In(std::to_string(key) + ".000"), "page");
    EXPECT_EQ(Find(key), Answer::kHit) << "round " << round;
    fs::create_directory(In("sub" + std::to_string(round)));
    int32_t count = -1;
    EXPECT_TRUE(index_.Totals(&count, &size));
    EXPECT_EQ(count, base_count + 2 * (round + 1)) << "round " << round;
  }
  done.store(true);
  for (std::thread& thread : busy) thread.join();
}

// Many callers catching up at once, as under a stream of misses: most of
// them leave on a drain another began, and each must still see the file it
// placed itself right before its call.
TEST_F(FileIndexTest, ChangeMadeRightBeforeACallIsSeenWhileManyCatchUpAtOnce) {
  index_.Start(cache_);
  constexpr int kCallers = 6;
  std::vector<std::thread> callers;
  std::atomic<int> missed{0};
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < 200; ++round) {
        const int32_t key = 800000 + caller * 1000 + round;
        WriteFile(In(std::to_string(key) + ".000"), "page");
        if (Find(key) != Answer::kHit) missed.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : callers) thread.join();
  EXPECT_EQ(missed.load(), 0);
  int32_t count = -1, size = -1;
  ASSERT_TRUE(index_.Totals(&count, &size));
  EXPECT_EQ(count, kCallers * 200);
}

// Lookups and counts that catch up while the index is stopped and started
// again under them: no answer from a directory the index no longer
// follows, and after each start a change right before a call is seen.
TEST_F(FileIndexTest, CatchingUpWhileStoppedAndStartedAgain) {
  index_.Start(cache_);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 2; ++caller) {
    callers.emplace_back([&, caller] {
      std::string name;
      int32_t count, size;
      for (int i = 0; !done.load(); ++i) {
        const int32_t key = 700000 + (i * 2 + caller) % 1000;
        WriteFile(In(std::to_string(key) + ".000"), "page");
        const Answer answer = index_.FindName(key, kPageUrl, &name);
        // Stopped or started between the write and the lookup: unknowing,
        // or taken in by the listing; never a miss.
        EXPECT_NE(answer, Answer::kMiss) << "key " << key;
        if (answer == Answer::kHit) answered.fetch_add(1);
        index_.Totals(&count, &size);
      }
    });
  }
  for (int restart = 0; restart < 20; ++restart) {
    std::this_thread::sleep_for(milliseconds(5));
    index_.Stop();
    index_.Start(cache_);
    WriteFile(In("800000.000"), "page");
    EXPECT_EQ(Find(800000), Answer::kHit) << "restart " << restart;
    fs::remove(In("800000.000"));
    index_.Refresh("800000.000");
  }
  done.store(true);
  for (std::thread& thread : callers) thread.join();
  EXPECT_GT(answered.load(), 0);
}

TEST_F(FileIndexTest, DirectoryMissingAtStartIsTakenUpOnceItExists) {
  fs::remove(cache_);
  index_.Start(cache_);
  EXPECT_EQ(Find(400), Answer::kUnknown);  // the caller looks for itself
  fs::create_directory(cache_);
  WriteFile(In("400.000"), "late");
  EXPECT_TRUE(AgreesWithin({400}, kSeenWithin));
}

// Our writers and deleters, somebody deleting by hand and lookups all at
// once; once it is over and the notices are in, the index agrees with the
// directory. Meant for the thread sanitizer as much as for the result.
TEST_F(FileIndexTest, ConcurrentChangesEndInAgreement) {
  index_.Start(cache_);
  constexpr int kKeys = 64, kRounds = 400;
  std::vector<int32_t> keys;
  for (int32_t key = 0; key < kKeys; ++key) keys.push_back(key * 7919 - 200000);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 2; ++writer) {
    threads.emplace_back([&, writer] {
      std::mt19937 random(writer);
      for (int round = 0; round < kRounds; ++round) {
        const std::string name =
            std::to_string(keys[random() % kKeys]) + ".00" + std::to_string(random() % 3);
        if (random() % 4 == 0) {
          fs::remove(In(name));
        } else {
          const std::string temporary = In("." + name + "." + std::to_string(writer) + ".tmp");
          WriteFile(temporary, std::string(random() % 100, 'p'));
          fs::rename(temporary, In(name));
        }
        index_.Refresh(name);
      }
    });
  }
  threads.emplace_back([&] {  // by hand: no Refresh
    std::mt19937 random(99);
    for (int round = 0; round < kRounds; ++round) {
      fs::remove(In(std::to_string(keys[random() % kKeys]) + ".001"));
    }
  });
  std::atomic<int> lookups{0};
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&] {
      std::string name;
      int32_t count, size;
      for (int i = 0; !done.load() && i < 1000000; ++i) {
        index_.FindName(keys[i % kKeys], kPageUrl, &name);
        if (i % 64 == 0) index_.Totals(&count, &size);
        lookups.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 3; ++i) threads[i].join();
  done.store(true);
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(lookups.load(), 0);
  ASSERT_TRUE(index_.WaitForNoticesForTest(kSettle));
  std::string why;
  EXPECT_TRUE(Agrees(index_, cache_, keys, &why)) << why;
}

}  // namespace
}  // namespace zelt
