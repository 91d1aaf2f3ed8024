// Where the server page gets the counts that the cache and the connection
// pool own.

#include "admin/stats_pages.h"
#include "cache/cache_dispatch.h"
#include "cache/file_store.h"

namespace zelt {
namespace {

// Seam for the lead: the two pool counts come from CreatedConnectionCount()
// and FreeConnectionCount() of manybase/pool.h. Until that folder is on
// this branch there is no pool, so the honest counts are 0.
int32_t CreatedConnectionsNow() { return 0; }
int32_t FreeConnectionsNow() { return 0; }

}  // namespace

StatsSources LiveStatsSources() {
  return StatsSources{&CacheDirSize, &CacheObjectCount, &CreatedConnectionsNow,
                      &FreeConnectionsNow};
}

}  // namespace zelt
