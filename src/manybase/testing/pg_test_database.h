#pragma once
// Test support for tests that talk to the test PostgreSQL server (suites
// named Sql* or Pg*; CTest runs scripts/start-test-postgres.sh before them).
//
// Each test works in a schema of its own inside the test database, reached
// through a connection string whose search_path names it: tests that run in
// parallel, from this worktree or another, never see each other's rows, and
// the unqualified InetPages of the statements resolves to the test's table.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/error.h"
#include "manybase/db_engine.h"

namespace zelt::test {

inline constexpr char kDefaultTestServer[] =
    "host=127.0.0.1 port=55432 user=postgres dbname=zelt_test";

// $ZELT_TEST_PG, or the server that scripts/start-test-postgres.sh starts.
inline std::string TestServerConnectionString() {
  const char* value = std::getenv("ZELT_TEST_PG");
  return value != nullptr && *value != '\0' ? std::string(value) : kDefaultTestServer;
}

// `conninfo` with the search path set to `schema` (a plain lower-case name).
inline std::string WithSearchPath(const std::string& conninfo, const std::string& schema) {
  if (conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://")) {
    const char separator = conninfo.find('?') == std::string::npos ? '?' : '&';
    return conninfo + separator + "options=-csearch_path%3D" + schema;
  }
  return conninfo + " options='-c search_path=" + schema + "'";
}

inline std::string ReadSourceFile(const std::string& relative_path) {
  std::ifstream in(std::string(ZELT_SOURCE_DIR) + "/" + relative_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string UnreachableMessage(const std::string& conninfo, const std::string& why) {
  return "cannot reach the test PostgreSQL server (" + conninfo + "): " + why +
         "\nStart it with scripts/start-test-postgres.sh (ctest does so by itself), "
         "or point ZELT_TEST_PG at a server with a database the tests may use.";
}

// A schema of its own, dropped with everything in it at destruction.
class TestSchema {
 public:
  TestSchema() {
    static std::atomic<int> counter{0};
    name_ = "zt_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  }
  ~TestSchema() {
    if (admin_ == nullptr) return;
    try {
      admin_->ExecuteText("DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
    } catch (const DatabaseError&) {
    }
  }
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;

  // Creates the schema, with the page table from sql/schema.sql unless
  // `with_table` is false. A fatal test failure, naming the script, when the
  // server cannot be reached: call it under ASSERT_NO_FATAL_FAILURE.
  void Create(bool with_table = true) {
    const std::string server = TestServerConnectionString();
    conninfo_ = WithSearchPath(server, name_);
    try {
      admin_ = PostgresEngine().Connect(DbParams{conninfo_, "", "", "zelt-test-admin"});
    } catch (const DatabaseError& e) {
      FAIL() << UnreachableMessage(server, e.what());
    }
    admin_->ExecuteText("DROP SCHEMA IF EXISTS " + name_ + " CASCADE; CREATE SCHEMA " + name_);
    if (with_table) {
      ASSERT_NO_FATAL_FAILURE(LoadPageTable());
    }
  }

  // Loads sql/schema.sql into the schema.
  void LoadPageTable() {
    const std::string schema = ReadSourceFile("sql/schema.sql");
    ASSERT_FALSE(schema.empty()) << "sql/schema.sql not found under " << ZELT_SOURCE_DIR;
    admin_->ExecuteText(schema);
  }

  const std::string& name() const { return name_; }
  // A connection string that reaches the schema: the alias for a pool or a
  // Zelt under test.
  const std::string& conninfo() const { return conninfo_; }
  // The test's own connection into the schema, for looking at rows.
  DbConnection& admin() { return *admin_; }

  // Rows of InetPages, through the test's own connection.
  int64_t RowCount() {
    return admin_->OpenFirstRow(DbStatement("select count(*) from InetPages")).at(0).integer;
  }

 private:
  std::string name_;
  std::string conninfo_;
  std::unique_ptr<DbConnection> admin_;
};

}  // namespace zelt::test
