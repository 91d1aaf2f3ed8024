#include "cache/cache_dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>

#include "cache/cache_testutil.h"
#include "core/server_state.h"

namespace zelt {
namespace {

using testing::FakeClock;
using testing::TempCacheDir;

size_t OpenFileCount() {
  const std::filesystem::directory_iterator files("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(files), end(files)));
}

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
    EXPECT_EQ(CacheLookup(42, &page), c.file_store) << "Caching " << c.caching;
    if (c.file_store) {
      EXPECT_EQ(page, "stored page");
    }
    CacheStore(44, "new page");
    EXPECT_EQ(dir.Names().count("44.000"), c.file_store ? 1u : 0u) << "Caching " << c.caching;
    EXPECT_EQ(CacheObjectCount(), c.file_store ? 3 : 0) << "Caching " << c.caching;

    // A store prepared while the server works: used by the store, and gone
    // without a trace (no entry, no open file) when the page never comes.
    const size_t open_files = OpenFileCount();
    {
      CacheStoreAhead used = PrepareCacheStore();
      CacheStore(45, "made ahead", &used);
      CacheStoreAhead unused = PrepareCacheStore();
    }
    EXPECT_EQ(OpenFileCount(), open_files) << "Caching " << c.caching;
    if (c.file_store) {
      EXPECT_EQ(dir.Get("45.000"), "made ahead");
    }
    EXPECT_EQ(dir.Names().size(), c.file_store ? 4u : 2u) << "Caching " << c.caching;
  }
}

}  // namespace
}  // namespace zelt
