// The PostgreSQL engine against the real test server (suites Pg*), and the
// alias rule, which needs no server.

#include "manybase/db_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/date_time.h"
#include "core/error.h"
#include "manybase/testing/pg_test_database.h"
#include "support/files.h"
#include "support/wait.h"

namespace zelt {
namespace {

using test::TestSchema;

TEST(DbAliasTest, ServiceNameOrConnectionStringAsItStands) {
  const struct {
    const char* alias;
    const char* conninfo;
  } kCases[] = {
      {"zelt", "service='zelt'"},
      {"my db's \\ cache", "service='my db\\'s \\\\ cache'"},  // quoted, not split at blanks
      {"postgresql://proxy@db.lan:5433/zelt", "postgresql://proxy@db.lan:5433/zelt"},
      {"postgres://db.lan/zelt", "postgres://db.lan/zelt"},
      {"host=db.lan dbname=zelt", "host=db.lan dbname=zelt"},
      {"service=zelt", "service=zelt"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AliasConnectionString(c.alias), c.conninfo) << "alias: " << c.alias;
  }
}

// Every test gets its own schema holding the empty table t, with an integer, a timestamp, a bytea
// and a text column.
class PgEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the schema cannot be made, SetUp stops here, so no table is created in a schema that does
    // not exist.
    ASSERT_NO_FATAL_FAILURE(schema_.Create(/*with_table=*/false));
    schema_.admin().ExecuteText("create table t (i integer, d timestamp, b bytea, s text)");
  }

  // User and password stay empty, so the alias's own settings apply. `name` reaches the server as
  // application_name (see UserNameAndPasswordComeAfterTheAlias).
  std::unique_ptr<DbConnection> Connect(const std::string& name = "data7") {
    return PostgresEngine().Connect(DbParams{schema_.conninfo(), "", "", name});
  }

  TestSchema schema_;
};

// The rows cover both int32 extremes, a lone NUL byte, every byte value, a blob of 1 MiB of NULs
// plus a tail, and timestamps carrying milliseconds.
TEST_F(PgEngineTest, ParametersAndFieldsRoundTripExactly) {
  std::string every_byte;
  // every_byte holds the values 0 to 255 in order, so any byte mangled by escaping or text
  // conversion shows up.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const struct {
    int32_t i;
    double d;
    std::string b;
  } kRows[] = {
      {0, EncodeDate(2026, 12, 7) + EncodeTime(19, 40, 5, 123), std::string(1, '\0')},
      {-2147483647 - 1, EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 999), every_byte},
      {2147483647, EncodeDate(2000, 1, 1), std::string(1 << 20, '\0') + "end"},
      {-1, EncodeDate(2038, 1, 19) + EncodeTime(3, 14, 8, 1), "x"},
  };
  auto connection = Connect();
  for (const auto& row : kRows) {
    DbStatement insert("insert into t(i, d, b) values(:I, :D, :B)");
    insert.SetInt("i", row.i);  // names match without regard to case
    insert.SetTimestamp("D", row.d);
    insert.SetBinary("B", row.b);
    EXPECT_EQ(connection->Execute(insert), 1);
  }
  for (const auto& expected : kRows) {
    DbStatement select("select i, d, b, s from t where i = :i");
    select.SetInt("i", expected.i);
    const DbRow row = connection->OpenFirstRow(select);
    // Four fields even though s was never bound: an unset column comes back as a null field, not
    // as a missing one.
    ASSERT_EQ(row.size(), 4u) << expected.i;
    const DbField* i = row.Find("I");
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->type, DbField::Type::kInteger);
    EXPECT_EQ(i->integer, expected.i);
    const DbField* d = row.Find("d");
    EXPECT_EQ(d->type, DbField::Type::kTimestamp);
    // The tolerance is a tenth of a millisecond, given in the timestamp's own unit, in which
    // kMsPerDay milliseconds make 1.
    EXPECT_NEAR(d->timestamp, expected.d, 0.1 / kMsPerDay) << expected.i;
    const DbField* b = row.Find("b");
    EXPECT_EQ(b->type, DbField::Type::kBlob);
    // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch reports only the size and not a
    // megabyte of bytes.
    EXPECT_TRUE(b->bytes == expected.b)
        << "body of " << expected.i << " differs, " << b->bytes.size() << " bytes";
    EXPECT_TRUE(row.Find("s")->is_null);
  }

  // One name twice is one value; an unbound name is refused before it runs.
  DbStatement twice("select :x::int + :X::int as sum");
  twice.SetInt("x", 20);
  // :x and :X are one parameter, bound once to 20, so the sum is 20 + 20 = 40.
  EXPECT_EQ(connection->OpenFirstRow(twice).Find("sum")->integer, 40);
  // No value was bound for :missing: the statement throws instead of running with a null.
  EXPECT_THROW(connection->OpenFirstRow(DbStatement("select :missing::int")), DatabaseError);
  // No row at all.
  DbStatement none("select i from t where i = :i");
  none.SetInt("i", 12345);
  // A query that matches nothing yields an empty row, not an exception.
  EXPECT_TRUE(connection->OpenFirstRow(none).empty());
}

// pg_prepared_statements is per session. Five runs of one text leave one entry in this session and
// none in a second one.
TEST_F(PgEngineTest, EachTextIsPreparedOncePerConnection) {
  auto connection = Connect();
  for (int n = 0; n < 5; ++n) {
    DbStatement select("select i from t where i = :i");
    select.SetInt("i", n);
    connection->OpenFirstRow(select);
  }
  // The server stores the text with the named parameter rewritten to $1, so this literal must
  // match that form exactly.
  const DbStatement prepared(
      "select count(*) from pg_prepared_statements where statement = "
      "'select i from t where i = $1'");
  EXPECT_EQ(connection->OpenFirstRow(prepared).at(0).integer, 1);
  auto other = Connect();
  EXPECT_EQ(other->OpenFirstRow(prepared).at(0).integer, 0);
}

TEST_F(PgEngineTest, CountColumnIsTheOnlyField) {
  schema_.admin().ExecuteText("insert into t(i) values (1), (2), (3)");
  // The mixed-case keywords show that the field name comes from the server, which names the column
  // "count". The count arrives as an integer field.
  const DbRow row = Connect()->OpenFirstRow(DbStatement("Select Count(*) From t"));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row.at(0).name, "count");
  EXPECT_EQ(row.at(0).type, DbField::Type::kInteger);
  EXPECT_EQ(row.at(0).integer, 3);
}

// After a statement fails inside a transaction, the server refuses the rest of it. The test checks
// how Commit and Rollback report that and leave the connection.
TEST_F(PgEngineTest, FailedStatementInATransaction) {
  auto connection = Connect();
  DbStatement insert("insert into t(i) values(:i)");
  insert.SetInt("i", 1);

  // Commit after a failure reports it: nothing was stored.
  connection->Begin();
  connection->Execute(insert);
  try {
    connection->Execute(DbStatement("insert into missing_table values (1)"));
    FAIL() << "the insert must fail";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("missing_table"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(connection->InTransaction());
  // Commit throws because the server aborted the transaction. The first insert is discarded with
  // it, and the connection is left outside any transaction.
  EXPECT_THROW(connection->Commit(), DatabaseError);
  EXPECT_FALSE(connection->InTransaction());

  // Rolled back, the connection serves the next statement.
  connection->Begin();
  EXPECT_THROW(connection->Execute(DbStatement("select no_such_column from t")), DatabaseError);
  connection->Rollback();
  EXPECT_FALSE(connection->InTransaction());
  connection->Begin();
  EXPECT_EQ(connection->Execute(insert), 1);
  connection->Commit();
  // Counted through the admin connection, a separate session, so only committed rows are visible:
  // just the insert from the second transaction.
  EXPECT_EQ(schema_.admin().OpenFirstRow(DbStatement("select count(*) from t")).at(0).integer, 1);
}

TEST_F(PgEngineTest, ConnectionClosedByTheServerIsSeenAsBroken) {
  auto connection = Connect();
  const int64_t pid =
      connection->OpenFirstRow(DbStatement("select pg_backend_pid()")).at(0).integer;
  EXPECT_FALSE(connection->Broken());
  DbStatement kill("select pg_terminate_backend(:pid)");
  // SetInt takes an int32, so the backend pid is narrowed to fit.
  kill.SetInt("pid", static_cast<int32_t>(pid));
  schema_.admin().OpenFirstRow(kill);
  // Termination happens apart from this connection, so Broken is polled until it turns true,
  // within the given bound.
  EXPECT_TRUE(test::WaitUntil([&] { return connection->Broken(); }, 10000));
  EXPECT_THROW(connection->OpenFirstRow(DbStatement("select 1")), DatabaseError);
}

TEST_F(PgEngineTest, UserNameAndPasswordComeAfterTheAlias) {
  const DbRow row = Connect("data7")->OpenFirstRow(
      DbStatement("select current_setting('application_name') as name, current_user as who"));
  EXPECT_EQ(row.Find("name")->bytes, "data7");
  EXPECT_EQ(row.Find("who")->bytes.empty(), false);
  // The user given beside the alias wins over the alias's own user.
  try {
    // The alias carries a working user. Refusal of the unknown role proves the explicit user
    // replaced it.
    PostgresEngine().Connect(DbParams{schema_.conninfo(), "no_such_role", "secret", "data1"});
    FAIL() << "an unknown role must be refused";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_role"), std::string::npos) << e.what();
  }
}

TEST_F(PgEngineTest, UnreachableServerIsADatabaseErrorWithTheReason) {
  // A bound socket that does not listen: connections to it are refused.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel pick a free one, which getsockname then reads back. Because
  // listen is never called, connections to it are refused.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string alias =
      "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) + " dbname=zelt_test";
  try {
    PostgresEngine().Connect(DbParams{alias, "postgres", "x", "data1"});
    // ADD_FAILURE, not FAIL, so the function goes on and the socket is still closed.
    ADD_FAILURE() << "nothing listens there";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
  ::close(s);
}

TEST_F(PgEngineTest, AliasIsALibpqServiceName) {
  const std::string server = test::TestServerConnectionString();
  // The service file is built by splitting the server string at blanks, which cannot handle URIs
  // or quoted values.
  if (server.find("://") != std::string::npos || server.find('\'') != std::string::npos) {
    GTEST_SKIP() << "ZELT_TEST_PG is not a plain key=value string; no service file can be made";
  }
  const test::TempDir dir("pg-service");
  const std::string path = dir.PathOf("pg_service.conf");
  {
    std::ofstream file(path);
    file << "[zelt_test_service]\n";
    std::string pair;
    // The appended blank flushes the last pair. Runs of blanks give empty pairs, which are
    // skipped, so "host=a  port=5" writes two lines.
    for (char c : server + " ") {
      if (c == ' ') {
        if (!pair.empty()) file << pair << "\n";
        pair.clear();
      } else {
        pair += c;
      }
    }
    // search_path points at the test schema, so the unqualified t below resolves without naming
    // it.
    file << "options=-c search_path=" << schema_.name() << "\n";
  }
  ::setenv("PGSERVICEFILE", path.c_str(), 1);
  schema_.admin().ExecuteText("insert into t(i) values (42)");
  auto connection = PostgresEngine().Connect(DbParams{"zelt_test_service", "", "", "data1"});
  // Reading back the 42 inserted by admin proves the connection went through the service entry,
  // schema included.
  EXPECT_EQ(connection->OpenFirstRow(DbStatement("select i from t")).at(0).integer, 42);
  try {
    PostgresEngine().Connect(DbParams{"no_such_service", "", "", "data1"});
    ADD_FAILURE() << "an unknown service must be refused";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_service"), std::string::npos) << e.what();
  }
  ::unsetenv("PGSERVICEFILE");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zelt
