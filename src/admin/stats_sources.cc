// Where the server page gets the counts that the cache and the connection
// pool own.

#include "admin/stats_pages.h"
#include "cache/cache_dispatch.h"
#include "cache/file_store.h"
#include "manybase/pool.h"

namespace zelt {

StatsSources LiveStatsSources() {
  return StatsSources{&CacheDirSize, &CacheObjectCount, &CreatedConnectionCount,
                      &FreeConnectionCount};
}

}  // namespace zelt
