#include "cache/cache_dispatch.h"

#include <unistd.h>

#include "cache/file_store.h"
#include "cache/sql_store.h"
#include "core/server_state.h"

namespace zelt {

// The mode is fixed once start-up is done, so these read it without a lock.
// File mode is tested first; a mode that is neither 1 nor 2 selects nothing.

bool CacheLookup(int32_t page_crc, std::string* page) {
  if (ServerState.Caching == 1) return FileStoreRead(page_crc, page);
  if (ServerState.Caching == 2) return SqlStoreRead(page_crc, page);
  return false;
}

CacheStoreAhead::~CacheStoreAhead() { Drop(); }

void CacheStoreAhead::Drop() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

CacheStoreAhead PrepareCacheStore() {
  if (ServerState.Caching == 1) return CacheStoreAhead(FileStoreCreateUnnamed());
  return CacheStoreAhead();
}

void CacheStore(int32_t page_crc, const std::string& page, CacheStoreAhead* ahead) {
  if (ServerState.Caching == 1) {
    FileStoreWrite(page_crc, page, ahead != nullptr ? ahead->TakeFile() : -1);
  } else if (ServerState.Caching == 2) {
    SqlStoreWrite(page_crc, page);
  }
}

int32_t CacheObjectCount() {
  if (ServerState.Caching == 1) return CacheDirCount();
  if (ServerState.Caching == 2) return SqlStoreCount();
  return 0;
}

}  // namespace zelt
