#pragma once
// The one way into the page cache for the rest of the program. The store is
// chosen by ServerState.Caching, fixed after start-up: 1 the file store,
// 2 the SQL store, any other value no caching. Any client thread may call
// these at once; the stores handle their own concurrency.

#include <cstdint>
#include <memory>
#include <string>

namespace zelt {

// Copies the page stored under `page_crc` (or one in flight to the store,
// see CachePageInFlight) into `*page` and returns true; on false `*page` is
// not to be used. Never throws.
bool CacheLookup(int32_t page_crc, std::string* page);

// Stores `page` under `page_crc`. A page that cannot be stored is simply
// not there on the next lookup; never throws.
void CacheStore(int32_t page_crc, const std::string& page);

// A page on its way into the store. From its making until Store() has put
// it in place (or it is destroyed unstored), CacheLookup answers `page_crc`
// with this page. The client's connection can then be ended before the
// store's slow part (a file written and named, a database round trip), and
// a request that comes right after still finds the page. With caching off
// it answers nothing and stores nothing. Any thread; lookups and stores of
// other threads go on meanwhile.
class CachePageInFlight {
 public:
  CachePageInFlight(int32_t page_crc, std::string page);
  ~CachePageInFlight();
  CachePageInFlight(const CachePageInFlight&) = delete;
  CachePageInFlight& operator=(const CachePageInFlight&) = delete;

  // CacheStore of the page; lookups find the stored page from then on.
  void Store();

 private:
  void Withdraw();

  const int32_t page_crc_;
  std::shared_ptr<const std::string> page_;  // null once withdrawn
};

// The number of stored objects (0 with caching off). Never throws.
int32_t CacheObjectCount();

}  // namespace zelt
