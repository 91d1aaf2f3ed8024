// Where the server page gets the counts that the cache and the connection
// pool own.

#include "admin/stats_pages.h"
#include "cache/cache_dispatch.h"

namespace zelt {
namespace {

// Seam for the lead: the directory size comes from CacheDirSize() of
// cache/file_store.h and the two pool counts from CreatedConnectionCount()
// and FreeConnectionCount() of manybase/pool.h. Until those folders are on
// this branch there is no cache directory listing and no pool, so the honest
// counts are 0.
int32_t CacheDirSizeNow() { return 0; }
int32_t CreatedConnectionsNow() { return 0; }
int32_t FreeConnectionsNow() { return 0; }

}  // namespace

StatsSources LiveStatsSources() {
  return StatsSources{&CacheDirSizeNow, &CacheObjectCount, &CreatedConnectionsNow,
                      &FreeConnectionsNow};
}

}  // namespace zelt
