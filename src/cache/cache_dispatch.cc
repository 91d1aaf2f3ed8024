#include "cache/cache_dispatch.h"

namespace zelt {

// The stores join here as they are built; until then nothing is cached.
bool CacheLookup(int32_t, std::string*) { return false; }
void CacheStore(int32_t, const std::string&) {}
int32_t CacheObjectCount() { return 0; }

}  // namespace zelt
