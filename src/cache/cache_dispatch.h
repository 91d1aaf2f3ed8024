#pragma once
// The one way into the page cache for the rest of the program. The store is
// chosen by ServerState.Caching, fixed after start-up: 1 the file store,
// 2 the SQL store, any other value no caching. Any client thread may call
// these at once; the stores handle their own concurrency.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelt {

// A page's place in the cache: the key `page_crc`, computed from the
// request's URL text, and the URL the page is kept for, made from the same
// text once per request. A page is served only for the URL it was stored
// for, the host compared without regard to case and the rest byte for byte
// (page_key.h's PageUrl): the key alone is a 32-bit CRC that anybody can
// match with a URL on a server of his own.
struct PageAddress {
  PageAddress(int32_t crc, std::string_view url_text);

  int32_t page_crc;
  std::string url;  // PageUrl of the URL text
};

// Copies the page stored for `address` (or one in flight to the store, see
// CachePageInFlight) into `*page` and returns true; on false `*page` is not
// to be used. What each store can tell about a page's URL is said in its
// header: a file or row whose URL is not known (placed by hand, stored by
// an older program) is served as before. Never throws.
bool CacheLookup(const PageAddress& address, std::string* page);

// Stores `page` at `address`. A page that cannot be stored is simply not
// there on the next lookup; never throws.
void CacheStore(const PageAddress& address, const std::string& page);

// A page on its way into the store. From its making until Store() has put
// it in place (or it is destroyed unstored), CacheLookup answers `address`
// with this page. The client's connection can then be ended before the
// store's slow part (a file written and named, a database round trip), and
// a request that comes right after still finds the page. With caching off
// it answers nothing and stores nothing. Any thread; lookups and stores of
// other threads go on meanwhile.
class CachePageInFlight {
 public:
  CachePageInFlight(PageAddress address, std::string page);
  ~CachePageInFlight();
  CachePageInFlight(const CachePageInFlight&) = delete;
  CachePageInFlight& operator=(const CachePageInFlight&) = delete;

  // CacheStore of the page; lookups find the stored page from then on.
  void Store();

 private:
  void Withdraw();

  const PageAddress address_;
  std::shared_ptr<const std::string> page_;  // null once withdrawn
};

// The number of stored objects (0 with caching off). Never throws.
int32_t CacheObjectCount();

}  // namespace zelt
