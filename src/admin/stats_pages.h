#pragma once
// The two statistics pages of the administrator: the server page (/MAINSTAT)
// and the client page (/HOSTSTAT). Each is one line of HTML in
// Windows-1251, built from the counters as they stand when each is read;
// the client rows come from one snapshot of the client table taken under
// its lock, so no row is ever half written.
//
// Runs on the administrator's client thread. In SQL cache mode the object
// count borrows a database connection and may wait for one.

#include <cstdint>
#include <string>

namespace zelt {

// Counts that the server page shows and other folders own.
struct StatsSources {
  int32_t (*cache_dir_size)();       // row 10, file cache: bytes in the cache directory
  int32_t (*cache_object_count)();   // row 11: cached objects
  int32_t (*created_connections)();  // row 12, SQL cache: open database connections
  int32_t (*free_connections)();     // row 13, SQL cache: idle ones
};

// The program's own sources of those counts.
StatsSources LiveStatsSources();

// The server statistics page: rows 1 to 8 always, then by ServerState.Caching
// the expiry age and object count (any mode but 0), the directory size
// (mode 1) and the two connection counts (mode 2).
std::string BuildServerStatsPage();
std::string BuildServerStatsPage(const StatsSources& sources);

// The client statistics page: a heading row, then one row per recorded
// client in slot order, white and light yellow in turn.
std::string BuildClientStatsPage();

}  // namespace zelt
