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

// Stores `page` under `page_crc`. A page that cannot be stored is simply not
// there on the next lookup; never throws.
void CacheStore(int32_t page_crc, const std::string& page);

// The number of stored objects (0 with caching off). Never throws.
int32_t CacheObjectCount();

}  // namespace zelt
