// The PostgreSQL engine behind DbEngine, on libpq.
//
// Parameters and results travel in binary form: page bodies are bytea of
// any content (NUL bytes included) and are neither escaped nor doubled on
// the wire. Statement texts use named parameters (":PageCrc"); each text is
// turned into PostgreSQL's positional form ($1) and prepared once per
// connection, on its first run, with the types of the values bound then.
//
// Timestamps are sent as "timestamp without time zone" in the proxy's local
// time, so the server's time zone never shifts them.

#include "manybase/db_engine.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "core/error.h"

namespace zelt {
namespace {

// Type OIDs of the built-in types we send or decode (pg_type.dat).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kOidOid = 26;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kTimestampOid = 1114;

// Binary timestamps count microseconds from 2000-01-01 00:00, which is day
// 36526 of our date-time values.
constexpr double kPostgresEpochDays = 36526.0;

// Defaults that the alias may override. A server that does not answer a
// connect is given up after 5 s; a link that dies without a word (a cable,
// a crashed host) is noticed within about a minute instead of the system's
// two hours, so a client thread does not hang in a lookup for that long.
constexpr const char* kLinkDefaults[][2] = {
    {"connect_timeout", "5"},  {"keepalives_idle", "30"},     {"keepalives_interval", "10"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "60000"},
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// libpq's messages end with a line break; ours do not.
std::string Trimmed(const char* message) {
  std::string text = message == nullptr ? std::string() : std::string(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "unknown database error";
  return text;
}

void PutBigEndian(uint64_t value, int bytes, char* out) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

uint64_t GetBigEndian(const char* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

// Whole milliseconds: moments in this program have millisecond resolution,
// and rounding both the stored moment and the purge bound the same way
// keeps "exactly as old as MaxSaveAge" exact.
int64_t TimestampMicros(double date_time) {
  return std::llround((date_time - kPostgresEpochDays) * 86400000.0) * 1000;
}

double DateTimeOfMicros(int64_t micros) {
  return kPostgresEpochDays + static_cast<double>(micros) / 86400000000.0;
}

// ":Name" parameters become $1, $2, ... in order of first appearance; a name
// used twice gets one number. Quoted strings and identifiers and "::" casts
// are left alone.
struct TranslatedSql {
  std::string text;
  std::vector<std::string> names;  // lower case, index = position - 1
};

TranslatedSql TranslateParameters(const std::string& sql) {
  TranslatedSql out;
  auto is_name_start = [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
  };
  auto is_name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  };
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      const size_t close = sql.find(c, i + 1);
      const size_t end = close == std::string::npos ? sql.size() : close + 1;
      out.text.append(sql, i, end - i);
      i = end;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      out.text += "::";
      i += 2;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && is_name_start(sql[i + 1])) {
      size_t end = i + 1;
      while (end < sql.size() && is_name_char(sql[end])) ++end;
      const std::string name = Lower(std::string_view(sql).substr(i + 1, end - i - 1));
      size_t position = 0;
      while (position < out.names.size() && out.names[position] != name) ++position;
      if (position == out.names.size()) out.names.push_back(name);
      out.text += "$" + std::to_string(position + 1);
      i = end;
      continue;
    }
    out.text += c;
    ++i;
  }
  return out;
}

Oid OidOf(DbStatement::ParamType type) {
  switch (type) {
    case DbStatement::ParamType::kInt32:
      return kInt4Oid;
    case DbStatement::ParamType::kTimestamp:
      return kTimestampOid;
    case DbStatement::ParamType::kBinary:
      return kByteaOid;
    case DbStatement::ParamType::kText:
      return kTextOid;
  }
  return 0;
}

// Owns one PGresult.
class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return result_; }

 private:
  PGresult* const result_;
};

DbField DecodeField(const PGresult* result, int column) {
  DbField field;
  field.name = PQfname(result, column);
  field.is_null = PQgetisnull(result, 0, column) != 0;
  const Oid type = PQftype(result, column);
  const char* value = PQgetvalue(result, 0, column);
  const int length = PQgetlength(result, 0, column);
  switch (type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid:
    case kBoolOid:
      field.type = DbField::Type::kInteger;
      if (!field.is_null) {
        const uint64_t raw = GetBigEndian(value, length);
        if (type == kOidOid || type == kBoolOid) {
          field.integer = static_cast<int64_t>(raw);
        } else {  // sign-extend from the field's width
          const int shift = 64 - 8 * length;
          field.integer = static_cast<int64_t>(raw << shift) >> shift;
        }
      }
      return field;
    case kByteaOid:
      field.type = DbField::Type::kBlob;
      break;
    case kTimestampOid:
      field.type = DbField::Type::kTimestamp;
      if (!field.is_null && length == 8) {
        field.timestamp = DateTimeOfMicros(static_cast<int64_t>(GetBigEndian(value, 8)));
      }
      return field;
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
      field.type = DbField::Type::kText;
      break;
    default:
      field.type = DbField::Type::kOther;
      break;
  }
  if (!field.is_null) field.bytes.assign(value, static_cast<size_t>(length));
  return field;
}

class PgConnection : public DbConnection {
 public:
  explicit PgConnection(PGconn* connection) : connection_(connection) {
    // Notices would go to stderr. A FATAL one arrives when the server ends
    // our session (shutdown, an administrator's kill) before it closes the
    // socket: the connection is finished from that moment.
    PQsetNoticeReceiver(connection_, &PgConnection::OnNotice, this);
  }
  ~PgConnection() override { PQfinish(connection_); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  DbRow OpenFirstRow(const DbStatement& statement) override {
    Result result(Run(statement));
    Check(result.get(), PGRES_TUPLES_OK);
    DbRow row;
    if (PQntuples(result.get()) == 0) return row;
    for (int column = 0; column < PQnfields(result.get()); ++column) {
      row.Add(DecodeField(result.get(), column));
    }
    return row;
  }

  int64_t Execute(const DbStatement& statement) override {
    Result result(Run(statement));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) Check(result.get(), PGRES_COMMAND_OK);
    return std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
  }

  void ExecuteText(std::string_view sql) override {
    Result result(PQexec(connection_, std::string(sql).c_str()));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) Check(result.get(), PGRES_COMMAND_OK);
  }

  void Begin() override { ExecuteText("BEGIN"); }

  void Commit() override {
    Result result(PQexec(connection_, "COMMIT"));
    Check(result.get(), PGRES_COMMAND_OK);
    // COMMIT of a transaction that had already failed succeeds as a
    // ROLLBACK: nothing was stored, and the caller must hear of it.
    if (std::strcmp(PQcmdStatus(result.get()), "ROLLBACK") == 0) {
      throw DatabaseError("the transaction failed and was rolled back");
    }
  }

  void Rollback() override { ExecuteText("ROLLBACK"); }

  bool Broken() override {
    if (PQstatus(connection_) != CONNECTION_OK || told_to_go_) return true;
    // An idle connection has nothing to read; when it has, the server has
    // most likely said goodbye (shutdown, restart, a killed backend): a
    // FATAL message, then end of file. Read while there is something to
    // read; the message or the end of file marks the connection.
    for (int round = 0; round < 4; ++round) {
      pollfd watched{PQsocket(connection_), POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&watched, 1, 0);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0) break;
      if (PQconsumeInput(connection_) == 0) return true;
      PQisBusy(connection_);  // parses what came: a FATAL notice reaches OnNotice
      while (PGnotify* notice = PQnotifies(connection_)) PQfreemem(notice);
      if (PQstatus(connection_) != CONNECTION_OK || told_to_go_) return true;
    }
    return false;
  }

  bool InTransaction() override {
    const PGTransactionStatusType status = PQtransactionStatus(connection_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
  }

 private:
  struct Prepared {
    TranslatedSql sql;           // positional text and parameter names
    std::vector<Oid> types;      // as prepared; empty until prepared
    std::string statement_name;  // empty until prepared
  };

  // The binary form of one bound value: `*value` points into `*storage`
  // or into the parameter itself, which must outlive the statement's run.
  static void EncodeBinary(const DbStatement::Param& param, std::string* storage,
                           const char** value, int* length) {
    switch (param.type) {
      case DbStatement::ParamType::kInt32:
        storage->resize(4);
        PutBigEndian(static_cast<uint32_t>(param.int_value), 4, storage->data());
        *value = storage->data();
        *length = 4;
        break;
      case DbStatement::ParamType::kTimestamp:
        storage->resize(8);
        PutBigEndian(static_cast<uint64_t>(TimestampMicros(param.timestamp)), 8, storage->data());
        *value = storage->data();
        *length = 8;
        break;
      case DbStatement::ParamType::kBinary:
      case DbStatement::ParamType::kText:  // a text's binary form is its bytes
        if (param.bytes.size() > 0x7FFFFFFF) throw DatabaseError("parameter value too long");
        // libpq wants a non-null pointer for a non-null value, even empty.
        *value = param.bytes.data() != nullptr ? param.bytes.data() : "";
        *length = static_cast<int>(param.bytes.size());
        break;
    }
  }

  // Prepares the text on first use (or again when the bound types differ
  // from the prepared ones) and runs it with the bound values.
  PGresult* Run(const DbStatement& statement) {
    auto found = prepared_.find(statement.sql());
    if (found == prepared_.end()) {
      Prepared entry;
      entry.sql = TranslateParameters(statement.sql());
      found = prepared_.emplace(statement.sql(), std::move(entry)).first;
    }
    Prepared& entry = found->second;

    // Values in positional order.
    std::vector<const DbStatement::Param*> by_position;
    std::vector<Oid> types;
    for (const std::string& name : entry.sql.names) {
      const DbStatement::Param* param = nullptr;
      for (const auto& candidate : statement.params()) {
        if (EqualsIgnoringCase(candidate.name, name)) param = &candidate;
      }
      if (param == nullptr) throw DatabaseError("no value bound to parameter :" + name);
      by_position.push_back(param);
      types.push_back(OidOf(param->type));
    }

    if (entry.statement_name.empty() || entry.types != types) {
      const std::string statement_name = "zelt_" + std::to_string(++prepared_count_);
      Result result(PQprepare(connection_, statement_name.c_str(), entry.sql.text.c_str(),
                              static_cast<int>(types.size()), types.data()));
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        prepared_.erase(found);  // a later run (the table created meanwhile) tries again
        Check(result.get(), PGRES_COMMAND_OK);
      }
      entry.statement_name = statement_name;
      entry.types = types;
    }

    // Binary encodings; `storage` keeps the fixed-width values alive.
    const size_t count = by_position.size();
    std::vector<std::string> storage(count);
    std::vector<const char*> values(count);
    std::vector<int> lengths(count);
    std::vector<int> formats(count, 1);
    for (size_t i = 0; i < count; ++i) {
      EncodeBinary(*by_position[i], &storage[i], &values[i], &lengths[i]);
    }
    return PQexecPrepared(connection_, entry.statement_name.c_str(), static_cast<int>(count),
                          values.data(), lengths.data(), formats.data(), /*resultFormat=*/1);
  }

  // Throws the server's message unless the result has the wanted status.
  void Check(const PGresult* result, ExecStatusType wanted) {
    if (result != nullptr && PQresultStatus(result) == wanted) return;
    const char* message =
        result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(connection_);
    if (message == nullptr || *message == '\0') message = PQerrorMessage(connection_);
    throw DatabaseError(Trimmed(message));
  }

  static void OnNotice(void* self, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr &&
        (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
      static_cast<PgConnection*>(self)->told_to_go_ = true;
    }
  }

  PGconn* const connection_;
  bool told_to_go_ = false;                             // the server sent FATAL while we were idle
  std::unordered_map<std::string, Prepared> prepared_;  // by statement text
  int prepared_count_ = 0;
};

class PgEngine : public DbEngine {
 public:
  std::unique_ptr<DbConnection> Connect(const DbParams& params) override {
    const std::string conninfo = AliasConnectionString(params.alias);
    // Keywords before "dbname" give way to the alias's connection string;
    // those after it (user, password) override it. Empty values are skipped
    // by libpq.
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& pair : kLinkDefaults) {
      keywords.push_back(pair[0]);
      values.push_back(pair[1]);
    }
    const std::pair<const char*, const char*> kGiven[] = {
        {"application_name", params.name.c_str()},
        {"dbname", conninfo.c_str()},
        {"user", params.user.c_str()},
        {"password", params.password.c_str()},
    };
    for (const auto& [keyword, value] : kGiven) {
      keywords.push_back(keyword);
      values.push_back(value);
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* connection = PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/1);
    if (connection == nullptr) throw DatabaseError("out of memory opening a database connection");
    if (PQstatus(connection) != CONNECTION_OK) {
      std::string message = Trimmed(PQerrorMessage(connection));
      PQfinish(connection);
      throw DatabaseError(message);
    }
    const char* integer_datetimes = PQparameterStatus(connection, "integer_datetimes");
    if (integer_datetimes == nullptr || std::strcmp(integer_datetimes, "on") != 0) {
      PQfinish(connection);
      throw DatabaseError("the database server keeps timestamps as floating point");
    }
    return std::make_unique<PgConnection>(connection);
  }
};

}  // namespace

DbStatement::Param& DbStatement::Slot(std::string_view name) {
  for (auto& param : params_) {
    if (EqualsIgnoringCase(param.name, name)) return param;
  }
  Param& param = params_.emplace_back();
  param.name = std::string(name);
  return param;
}

void DbStatement::SetInt(std::string_view name, int32_t value) {
  Param& param = Slot(name);
  param.type = ParamType::kInt32;
  param.int_value = value;
}

void DbStatement::SetTimestamp(std::string_view name, double date_time) {
  Param& param = Slot(name);
  param.type = ParamType::kTimestamp;
  param.timestamp = date_time;
}

void DbStatement::SetBinary(std::string_view name, std::string_view bytes) {
  Param& param = Slot(name);
  param.type = ParamType::kBinary;
  param.bytes = bytes;
}

void DbStatement::SetText(std::string_view name, std::string_view text) {
  Param& param = Slot(name);
  param.type = ParamType::kText;
  param.bytes = text;
}

DbField* DbRow::Find(std::string_view name) {
  for (auto& field : fields_) {
    if (EqualsIgnoringCase(field.name, name)) return &field;
  }
  return nullptr;
}

const DbField* DbRow::Find(std::string_view name) const {
  return const_cast<DbRow*>(this)->Find(name);
}

std::string AliasConnectionString(std::string_view alias) {
  const bool uri = alias.starts_with("postgresql://") || alias.starts_with("postgres://");
  if (uri || alias.find('=') != std::string_view::npos) return std::string(alias);
  std::string conninfo = "service='";
  for (char c : alias) {
    if (c == '\'' || c == '\\') conninfo += '\\';
    conninfo += c;
  }
  conninfo += '\'';
  return conninfo;
}

DbEngine& PostgresEngine() {
  static PgEngine engine;
  return engine;
}

}  // namespace zelt
