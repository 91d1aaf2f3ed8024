#pragma once
// The database engine as the pool and the SQL page store see it: open a
// connection to a named data source, run statements with named parameters
// on it, read the first row of a result, and group statements in a
// transaction. The pool and the store speak only to this interface, so
// another engine can be added without touching them; db_engine.cc holds the
// PostgreSQL (libpq) implementation and is the only file that includes
// <libpq-fe.h>.
//
// A connection is used by one thread at a time (the pool lends it to one
// borrower); nothing here takes a lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelt {

// How to reach the data source.
struct DbParams {
  // A libpq service name (looked up in pg_service.conf), or, when it is a
  // postgresql:// or postgres:// URI or a key=value string containing "=",
  // that connection string as it stands.
  std::string alias;
  // Passed as the connection's user and password; they win over a user or
  // password that the alias names.
  std::string user;
  std::string password;
  // The name the connection goes by on the server (the pool uses "data"+n,
  // the slot's number), so an administrator can tell its sessions apart.
  // A connection string's own application_name wins over it.
  std::string name;
};

// A statement text with named parameters (":PageCrc") and the values bound
// to them for one run. A statement is a plain value: the connection
// prepares each text once and keeps it prepared for its own lifetime.
class DbStatement {
 public:
  enum class ParamType { kInt32, kTimestamp, kBinary, kText };
  struct Param {
    std::string name;
    ParamType type = ParamType::kInt32;
    int32_t int_value = 0;
    double timestamp = 0;    // days since 30.12.1899, local time (see core/date_time.h)
    std::string_view bytes;  // kBinary and kText; borrowed: must outlive the run
  };

  explicit DbStatement(std::string sql) : sql_(std::move(sql)) {}

  // Bind a value to the parameter `name` (matched without regard to case).
  // Binding a name again replaces its value.
  void SetInt(std::string_view name, int32_t value);
  // The value is sent as a timestamp without time zone, to the millisecond.
  void SetTimestamp(std::string_view name, double date_time);
  // `bytes` is borrowed, not copied: it must live until the statement has
  // run. Any byte values, NUL included; the length is bytes.size().
  void SetBinary(std::string_view name, std::string_view bytes);
  // A text value, borrowed like SetBinary's. The server takes it in the
  // connection's client encoding: plain ASCII is safe with any; a NUL is
  // refused.
  void SetText(std::string_view name, std::string_view text);

  const std::string& sql() const { return sql_; }
  const std::vector<Param>& params() const { return params_; }

 private:
  Param& Slot(std::string_view name);

  std::string sql_;
  std::vector<Param> params_;
};

// One field of a result row.
struct DbField {
  enum class Type { kInteger, kBlob, kTimestamp, kText, kOther };
  std::string name;  // as the server names the column
  Type type = Type::kOther;
  bool is_null = false;
  int64_t integer = 0;   // kInteger
  double timestamp = 0;  // kTimestamp: days since 30.12.1899
  std::string bytes;     // kBlob and kText: the value; kOther: the server's raw form
};

// The first row of a result, or no row at all.
class DbRow {
 public:
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  DbField& at(size_t index) { return fields_.at(index); }
  const DbField& at(size_t index) const { return fields_.at(index); }
  // The field called `name` (without regard to case), or nullptr.
  DbField* Find(std::string_view name);
  const DbField* Find(std::string_view name) const;

  void Add(DbField field) { fields_.push_back(std::move(field)); }

 private:
  std::vector<DbField> fields_;
};

// One open connection. Every operation throws DatabaseError with the
// server's message when the server refuses it or the link fails; after a
// failure inside a transaction the caller is expected to Rollback().
class DbConnection {
 public:
  virtual ~DbConnection() = default;

  // Runs a query and returns its first row (empty when it has none).
  virtual DbRow OpenFirstRow(const DbStatement& statement) = 0;
  // Runs a statement that returns no rows; the result is the number of
  // rows it touched.
  virtual int64_t Execute(const DbStatement& statement) = 0;
  // Runs SQL text without parameters, several statements allowed (schema
  // scripts, administration in tests). Nothing is prepared or kept.
  virtual void ExecuteText(std::string_view sql) = 0;

  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  // True when the link to the server is known to be gone, or a look at an
  // idle connection shows that the server has closed it (a restart, an
  // administrator's kill). Does not wait for the network; never throws.
  virtual bool Broken() = 0;
  // True while a transaction is open (begun and neither committed nor
  // rolled back, failed or not). Never throws.
  virtual bool InTransaction() = 0;
};

class DbEngine {
 public:
  virtual ~DbEngine() = default;
  // Opens a connection; throws DatabaseError with the server's (or the
  // client library's) message when it cannot. Never prompts; a server that
  // does not answer is given up after a few seconds unless the alias says
  // otherwise (connect_timeout).
  virtual std::unique_ptr<DbConnection> Connect(const DbParams& params) = 0;
};

// The PostgreSQL engine (libpq). Lives for the whole process; any thread may
// call Connect.
DbEngine& PostgresEngine();

// The conninfo value that reaches libpq for an alias: a connection string or
// URI as it stands, anything else as "service='<alias>'" (quotes and
// backslashes escaped). Exposed for tests.
std::string AliasConnectionString(std::string_view alias);

}  // namespace zelt
