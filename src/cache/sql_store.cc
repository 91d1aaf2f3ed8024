#include "cache/sql_store.h"

#include <limits>
#include <optional>

#include "core/date_time.h"
#include "core/error.h"
#include "core/server_state.h"

namespace zelt {
namespace {

// PostgreSQL has no PLAN clause: the index INETPAGES_CRC serves the
// PageCrc condition by itself. Only the first row is ever read, so the
// server is asked for no more (duplicates of a key would each cost a page
// on the wire).
constexpr char kLookupSql[] =
    "Select * From InetPages Where PageCrc=:PageCrc\n"
    "Limit 1";
constexpr char kInsertSql[] =
    "Insert Into InetPages(PageDate,PageBody,PageCrc)\n"
    "Values(:PageDate,:PageBody,:PageCrc)";
// With the column PageUrl: a row of the URL asked for, or one that no URL
// was stored with (an older proxy's, or one inserted by hand). The row of
// the URL comes first, so a page stored by an older proxy for some other
// URL of the key does not hide it.
constexpr char kLookupByUrlSql[] =
    "Select * From InetPages Where PageCrc=:PageCrc\n"
    "And (PageUrl=:PageUrl Or PageUrl Is Null)\n"
    "Order By PageUrl Is Null\n"
    "Limit 1";
constexpr char kInsertWithUrlSql[] =
    "Insert Into InetPages(PageDate,PageBody,PageCrc,PageUrl)\n"
    "Values(:PageDate,:PageBody,:PageCrc,:PageUrl)";
// Resolves InetPages through the search path, as the statements do. A
// missing table says nothing yet (it may be created while we run).
constexpr char kUrlColumnSql[] =
    "Select to_regclass('inetpages') Is Not Null As HasTable,\n"
    "Exists(Select 1 From pg_attribute Where attrelid=to_regclass('inetpages')\n"
    "And attname='pageurl' And Not attisdropped) As HasUrl";
constexpr char kCountSql[] = "Select Count(*) From InetPages";
constexpr char kPurgeSql[] = "Delete From InetPages Where PageDate < :MaxDate";

// After a failed statement inside a transaction: roll back so that the
// next borrower gets a clean connection. If even that fails, the pool sees
// the open transaction (or the broken link) and closes the connection.
void RollBackQuietly(DbConnection& connection) {
  if (!connection.InTransaction()) return;
  try {
    connection.Rollback();
  } catch (const DatabaseError&) {
  }
}

// Runs `statement` in a transaction of its own on `connection`.
void ExecuteInTransaction(DbConnection& connection, const DbStatement& statement) {
  try {
    connection.Begin();
    connection.Execute(statement);
    connection.Commit();
  } catch (const DatabaseError&) {
    RollBackQuietly(connection);
    throw;
  }
}

// Whether the table has PageUrl: the pool's memory, or a look taken now on
// `connection` and kept in the pool. False while the table is missing (the
// statement then fails anyway).
bool HasUrlColumn(ConnectionPool& pool, DbConnection& connection) {
  if (const std::optional<bool> known = pool.PageUrlColumn()) return *known;
  const DbRow row = connection.OpenFirstRow(DbStatement(kUrlColumnSql));
  const DbField* table = row.Find("HasTable");
  const DbField* column = row.Find("HasUrl");
  if (table == nullptr || column == nullptr || table->is_null || column->is_null ||
      table->integer == 0) {
    return false;
  }
  pool.SetPageUrlColumn(column->integer != 0);
  return column->integer != 0;
}

ConnectionPool& ProcessPoolOrThrow() {
  ConnectionPool* pool = ProcessPool();
  if (pool == nullptr) throw DatabaseError("the database connection pool is not started");
  return *pool;
}

}  // namespace

bool SqlStoreRead(ConnectionPool& pool, int32_t page_crc, std::string_view url, std::string* page) {
  try {
    PooledConnection connection(pool);
    const bool by_url = HasUrlColumn(pool, *connection);
    DbStatement lookup(by_url ? kLookupByUrlSql : kLookupSql);
    lookup.SetInt("PageCrc", page_crc);
    if (by_url) lookup.SetText("PageUrl", url);
    DbRow row = connection->OpenFirstRow(lookup);
    // No row reads as PageId 0.
    const DbField* id = row.Find("PageId");
    if (id == nullptr || id->type != DbField::Type::kInteger || id->is_null || id->integer == 0) {
      return false;
    }
    // A NULL body would be served as an empty answer: a miss is better.
    DbField* body = row.Find("PageBody");
    if (body == nullptr || body->type != DbField::Type::kBlob || body->is_null) return false;
    *page = std::move(body->bytes);
    return true;
  } catch (const DatabaseError&) {
    return false;  // the cache only saves time: a sick database is a miss
  }
}

void SqlStoreWrite(ConnectionPool& pool, int32_t page_crc, std::string_view url,
                   const std::string& page) {
  try {
    PooledConnection connection(pool);
    const bool with_url = HasUrlColumn(pool, *connection);
    DbStatement insert(with_url ? kInsertWithUrlSql : kInsertSql);
    insert.SetTimestamp("PageDate", Now());
    insert.SetBinary("PageBody", page);
    insert.SetInt("PageCrc", page_crc);
    if (with_url) insert.SetText("PageUrl", url);
    ExecuteInTransaction(*connection, insert);
  } catch (const DatabaseError&) {
    // Not stored: the next lookup misses and fetches the page again.
  }
}

int32_t SqlStoreCount(ConnectionPool& pool) {
  try {
    PooledConnection connection(pool);
    const DbRow row = connection->OpenFirstRow(DbStatement(kCountSql));
    // The one column, whatever the server calls it ("count" here).
    if (row.size() != 1 || row.at(0).type != DbField::Type::kInteger || row.at(0).is_null) {
      return 0;
    }
    const int64_t count = row.at(0).integer;
    if (count < 0) return 0;
    return count > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                       : static_cast<int32_t>(count);
  } catch (const DatabaseError&) {
    return 0;  // the statistics page shows 0
  }
}

void PurgeExpiredPages(ConnectionPool& pool, NoConnection on_no_connection) {
  // Taken before borrowing, so a wait for a connection does not age the
  // bound.
  const double max_date = Now() - ServerState.MaxSaveAge;
  std::optional<PooledConnection> connection;
  try {
    connection.emplace(pool);
  } catch (const DatabaseError&) {
    if (on_no_connection == NoConnection::kRaise) throw;
    return;  // tried again at the next tick
  }
  try {
    DbStatement purge(kPurgeSql);
    purge.SetTimestamp("MaxDate", max_date);
    ExecuteInTransaction(**connection, purge);
  } catch (const DatabaseError&) {
    // Nothing deleted; the next tick tries again.
  }
}

bool SqlStoreRead(int32_t page_crc, std::string_view url, std::string* page) {
  try {
    return SqlStoreRead(ProcessPoolOrThrow(), page_crc, url, page);
  } catch (const DatabaseError&) {
    return false;
  }
}

void SqlStoreWrite(int32_t page_crc, std::string_view url, const std::string& page) {
  try {
    SqlStoreWrite(ProcessPoolOrThrow(), page_crc, url, page);
  } catch (const DatabaseError&) {
  }
}

int32_t SqlStoreCount() {
  try {
    return SqlStoreCount(ProcessPoolOrThrow());
  } catch (const DatabaseError&) {
    return 0;
  }
}

void PurgeExpiredPages(NoConnection on_no_connection) {
  ConnectionPool* pool = ProcessPool();
  if (pool == nullptr) {
    if (on_no_connection == NoConnection::kRaise) {
      throw DatabaseError("the database connection pool is not started");
    }
    return;
  }
  PurgeExpiredPages(*pool, on_no_connection);
}

}  // namespace zelt
