#include "cache/cache_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_testutil.h"
#include "core/server_state.h"

namespace zelt {
namespace {

// The URL text of every page here.
constexpr char kUrlText[] = "127.0.0.1:8080/page";

using test::FakeClock;
using test::TempCacheDir;

// Whatever lies in the directory, only mode 1 reaches the file store; every
// mode that is neither 1 nor 2 means no caching at all.
TEST(CacheDispatchTest, OnlyFileModeReachesTheFileStore) {
  const struct {
    int32_t caching;
    bool file_store;
  } kCases[] = {{1, true}, {0, false}, {7, false}, {-1, false}, {3, false}};
  for (const auto& c : kCases) {
    TempCacheDir dir;
    FakeClock clock;
    dir.Put("42.000", "stored page");
    dir.Put("43.000", "");
    ServerState.Caching = c.caching;

    std::string page = "before";
    EXPECT_EQ(CacheLookup({42, kUrlText}, &page), c.file_store) << "Caching " << c.caching;
    if (c.file_store) {
      EXPECT_EQ(page, "stored page");
    }
    CacheStore({44, kUrlText}, "new page");
    EXPECT_EQ(dir.Names().count("44.000"), c.file_store ? 1u : 0u) << "Caching " << c.caching;
    EXPECT_EQ(CacheObjectCount(), c.file_store ? 3 : 0) << "Caching " << c.caching;

    // A page in flight answers lookups until its store is done, and the
    // store from then on; one dropped unstored answers no more.
    {
      CachePageInFlight stored({45, kUrlText}, "in flight");
      CachePageInFlight dropped({46, kUrlText}, "never stored");
      EXPECT_EQ(CacheLookup({45, kUrlText}, &page), c.file_store) << "Caching " << c.caching;
      EXPECT_EQ(CacheLookup({46, kUrlText}, &page), c.file_store) << "Caching " << c.caching;
      if (c.file_store) {
        EXPECT_EQ(page, "never stored");
      }
      EXPECT_EQ(dir.Names().count("45.000"), 0u);
      stored.Store();
      EXPECT_EQ(dir.Get("45.000"), c.file_store ? "in flight" : "") << "Caching " << c.caching;
    }
    EXPECT_EQ(CacheLookup({45, kUrlText}, &page), c.file_store) << "Caching " << c.caching;
    EXPECT_FALSE(CacheLookup({46, kUrlText}, &page)) << "Caching " << c.caching;
    EXPECT_EQ(dir.Names().size(), c.file_store ? 4u : 2u) << "Caching " << c.caching;
  }
}

// The same key may be in flight from two threads: the newer page answers,
// and each answers only while it is in flight.
TEST(CacheDispatchTest, NewestPageInFlightAnswersForItsKey) {
  TempCacheDir dir;
  FakeClock clock;
  dir.Put("50.000", "stored");
  ServerState.Caching = 1;
  std::string page;
  auto older = std::make_unique<CachePageInFlight>(PageAddress{50, kUrlText}, "older");
  {
    const CachePageInFlight newer({50, kUrlText}, "newer");
    ASSERT_TRUE(CacheLookup({50, kUrlText}, &page));
    EXPECT_EQ(page, "newer");
  }
  ASSERT_TRUE(CacheLookup({50, kUrlText}, &page));
  EXPECT_EQ(page, "older");
  older.reset();
  ASSERT_TRUE(CacheLookup({50, kUrlText}, &page));
  EXPECT_EQ(page, "stored");
}

// A page in flight answers only its own URL, not another of its key.
TEST(CacheDispatchTest, PageInFlightAnswersOnlyItsOwnUrl) {
  TempCacheDir dir;
  FakeClock clock;
  ServerState.Caching = 1;
  std::string page = "untouched";
  CachePageInFlight in_flight({51, "Origin.Test:8080/PAGE"}, "first URL's");
  EXPECT_FALSE(CacheLookup({51, "origin.test:8080/Page"}, &page));
  EXPECT_EQ(page, "untouched");
  // The host in another case is the same URL.
  ASSERT_TRUE(CacheLookup({51, "ORIGIN.test:8080/PAGE"}, &page));
  EXPECT_EQ(page, "first URL's");
  in_flight.Store();
  ASSERT_TRUE(CacheLookup({51, "origin.TEST:8080/PAGE"}, &page));
  EXPECT_EQ(page, "first URL's");
  page = "untouched";
  EXPECT_FALSE(CacheLookup({51, "Origin.Test:8080/Page"}, &page));
  EXPECT_EQ(page, "untouched");
}

// Once a page is in flight, no lookup misses it: not while it is being
// stored, not at the moment it leaves the list for the store. Readers look
// up only keys whose page was already in flight when they looked.
TEST(CacheDispatchTest, PageInFlightIsNeverMissedOnItsWayIntoTheStore) {
  TempCacheDir dir;
  FakeClock clock;
  ServerState.Caching = 1;
  constexpr int kPages = 1000;
  std::atomic<int> in_flight_up_to{-1};
  std::atomic<int> misses{0}, lookups{0};
  std::thread writer([&] {
    for (int key = 0; key < kPages; ++key) {
      CachePageInFlight page({key, kUrlText}, "page " + std::to_string(key));
      in_flight_up_to.store(key);
      page.Store();
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20 * kPages && in_flight_up_to.load() < kPages - 1; ++i) {
        const int key = in_flight_up_to.load();
        if (key < 0) continue;
        std::string page;
        lookups.fetch_add(1);
        if (!CacheLookup({key, kUrlText}, &page) || page != "page " + std::to_string(key))
          misses.fetch_add(1);
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0) << "of " << lookups.load() << " lookups";
  EXPECT_EQ(CacheObjectCount(), kPages);
}

}  // namespace
}  // namespace zelt
