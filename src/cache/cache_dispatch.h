#pragma once
// The one way into the page cache for the rest of the program. The store is
// chosen by ServerState.Caching, fixed after start-up: 1 the file store,
// 2 the SQL store, any other value no caching. Any client thread may call
// these at once; the stores handle their own concurrency.

#include <cstdint>
#include <string>

namespace zelt {

// Copies the page stored under `page_crc` into `*page` and returns true; on
// false `*page` is not to be used. Never throws.
bool CacheLookup(int32_t page_crc, std::string* page);

// What the store can do for a page before the page is there: the file store
// creates the page's file, still without a name. Made while the client
// thread waits for the server anyway, it takes that step off the time the
// client waits for the end of the answer. CacheStore uses it; unused, it is
// let go when it is destroyed.
class CacheStoreAhead {
 public:
  CacheStoreAhead() = default;
  explicit CacheStoreAhead(int file) : file_(file) {}
  ~CacheStoreAhead();
  CacheStoreAhead(CacheStoreAhead&& other) noexcept : file_(other.TakeFile()) {}
  CacheStoreAhead& operator=(CacheStoreAhead&&) = delete;
  CacheStoreAhead(const CacheStoreAhead&) = delete;
  CacheStoreAhead& operator=(const CacheStoreAhead&) = delete;

  // Lets go of what was prepared, once no page is going to come.
  void Drop();

  // The unnamed page file, now the caller's to close; -1 when none.
  int TakeFile() {
    const int file = file_;
    file_ = -1;
    return file;
  }

 private:
  int file_ = -1;
};

// Prepares a store for a page that may come; nothing with caching off or in
// the SQL store. Never throws.
CacheStoreAhead PrepareCacheStore();

// Stores `page` under `page_crc`, with what `ahead` prepared if given. A page
// that cannot be stored is simply not there on the next lookup; never
// throws.
void CacheStore(int32_t page_crc, const std::string& page, CacheStoreAhead* ahead = nullptr);

// The number of stored objects (0 with caching off). Never throws.
int32_t CacheObjectCount();

}  // namespace zelt
