#pragma once
// How the monitor reads the database pool: through a function given at
// construction, so that the window and the console line need not know the
// pool, and a test can script the counts.

#include <cstdint>
#include <functional>

namespace zelt {

// The database pool's two counts, each out of its 256 slots.
struct PoolCounts {
  int32_t created = 0;
  int32_t free = 0;
};

// Reads the pool's counts as the pool reports them; called on the main
// thread on every refresh in SQL mode.
using PoolCountsSource = std::function<PoolCounts()>;

}  // namespace zelt
