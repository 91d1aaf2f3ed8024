#pragma once
// The SQL page store (Caching 2): pages as rows of the table InetPages in
// the database that the connection pool reaches (sql/schema.sql creates the
// table; Zelt never does). Several proxies pointed at one database share one
// cache, and the cache outlives restarts.
//
// Each operation borrows one pooled connection, runs one statement on it and
// gives it back on every path. Any thread may call them at once: each works
// on a connection of its own, and the pool's lock is the only shared thing.
// Nothing here reports an error to its caller: the cache only saves time,
// so a sick database (table missing, server down, statement refused) is a
// miss, a page not stored, a count of 0 or a purge that deleted nothing.
//
// Page URLs: when the table has the nullable text column PageUrl (looked
// up once per pool, on its first statement), each row stored carries the
// page URL it was stored for (page_key.h's PageUrl), and a lookup takes only
// a row of its own URL or one whose PageUrl is NULL (stored by a program
// that does not fill the column, or by hand): the key alone is a CRC that
// anybody can match. A table without the column works as it always did,
// each row served for any URL of its key.

#include <cstdint>
#include <string>
#include <string_view>

#include "manybase/pool.h"

namespace zelt {

// Copies the first row stored under `page_crc` for `url` (a page URL, see
// above; a row of `url` before one with a NULL PageUrl) into `*page` and
// returns true. No row, a row whose PageId is 0 or whose PageBody is not a
// blob, and every failure are a miss (false, `*page` untouched). The row's
// age is not looked at: the purge removes old rows. Never throws.
bool SqlStoreRead(int32_t page_crc, std::string_view url, std::string* page);

// Inserts `page` (any bytes, NUL included) of `url` under `page_crc`, dated
// with the proxy's local time. An existing row of the key stays beside the
// new one. A failure stores nothing; the transaction is rolled back before
// the connection goes back to the pool. Never throws.
void SqlStoreWrite(int32_t page_crc, std::string_view url, const std::string& page);

// The number of rows of InetPages (capped at the largest int32_t); 0 on any
// failure. Never throws.
int32_t SqlStoreCount();

// What PurgeExpiredPages does when it cannot borrow a connection at all.
enum class NoConnection {
  kIgnore,  // nothing is purged; the next clear-timer tick tries again
  kRaise,   // throws the DatabaseError with the database's message (start-up)
};

// Deletes the rows dated strictly before now minus ServerState.MaxSaveAge,
// so a row exactly that old stays. A failure of the statement deletes
// nothing (rolled back) and is not reported; failing to get a connection is
// reported only with NoConnection::kRaise. Runs on the main thread.
void PurgeExpiredPages(NoConnection on_no_connection = NoConnection::kIgnore);

// The same operations on a pool of the caller's (tests); the ones above use
// the process's pool.
bool SqlStoreRead(ConnectionPool& pool, int32_t page_crc, std::string_view url, std::string* page);
void SqlStoreWrite(ConnectionPool& pool, int32_t page_crc, std::string_view url,
                   const std::string& page);
int32_t SqlStoreCount(ConnectionPool& pool);
void PurgeExpiredPages(ConnectionPool& pool, NoConnection on_no_connection);

}  // namespace zelt
