#pragma once
// Helpers for the end-to-end tests of the SQL cache (Caching=2): a zelt
// pointed at a test schema of its own (manybase/testing/pg_test_database.h),
// and a look at the rows it keeps there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/date_time.h"
#include "core/error.h"
#include "manybase/db_engine.h"
#include "manybase/testing/pg_test_database.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/zelt_process.h"

namespace zelt::test {

// Zelt.Ini for SQL mode on `port` with `alias`; `general` holds more keys of
// section General (ClearTimer=1000).
inline std::string SqlModeIni(int port, const std::string& alias, const std::string& user,
                              const std::string& general = "") {
  return "[Options]\nPort=" + std::to_string(port) +
         "\nCaching=2\nMaxSaveAge=03:00:00\n"
         "[SQL]\nAlias=" +
         alias + "\nUser=" + user + "\nPassword=unused\nConnections=2\n[General]\n" + general;
}

// The role the test server lets us in as, to be Zelt's SQL/User (which wins
// over the user that the alias names).
inline std::string ServerUser(DbConnection& admin) {
  return admin.OpenFirstRow(DbStatement("select current_user as who")).at(0).bytes;
}

// A zelt in SQL mode against `alias`, on a free port; the constructor waits
// up to `listen_timeout_ms` for it to listen.
class SqlZelt {
 public:
  SqlZelt(const std::string& alias, const std::string& user, const std::string& general = "",
          int listen_timeout_ms = 20000)
      : port_(FreePort()) {
    process_.WriteIni(SqlModeIni(port_, alias, user, general));
    process_.Start();
    listening_ = listen_timeout_ms > 0 && process_.WaitListening(port_, listen_timeout_ms);
  }
  bool listening() const { return listening_; }
  int port() const { return port_; }
  ZeltProcess& process() { return process_; }
  std::string Get(int origin_port, const std::string& path) {
    return Exchange(port_, ProxyRequest("GET", origin_port, path));
  }

 private:
  ZeltProcess process_;
  int port_;
  bool listening_ = false;
};

// The rows of InetPages whose body is `body`.
inline int64_t RowsWithBody(DbConnection& admin, const std::string& body) {
  DbStatement count("select count(*) from InetPages where PageBody = :body");
  count.SetBinary("body", body);
  return admin.OpenFirstRow(count).at(0).integer;
}

// Inserts a row dated `age` (a fraction of a day) before this process's
// local clock, which is the proxy's too: both take TZ from the same
// environment.
inline void InsertRowAged(DbConnection& admin, double age, int32_t key, const std::string& body) {
  DbStatement insert("insert into InetPages(PageDate, PageBody, PageCrc) values(:d, :b, :k)");
  insert.SetTimestamp("d", Now() - age);
  insert.SetBinary("b", body);
  insert.SetInt("k", key);
  admin.Execute(insert);
}

// A PostgreSQL server of the test's own (its own directory and port), run
// by the script that CTest uses for the shared server, so that stopping it
// disturbs no other test. Destroyed with the object.
class PrivateServer {
 public:
  PrivateServer()
      : port_(FreePort()), dir_("/tmp/zelt-test-pg-restart-" + std::to_string(::getpid())) {}
  ~PrivateServer() {
    Run("destroy");
    std::remove((dir_ + ".log").c_str());
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // start, stop or destroy, by the script that CTest uses for the shared
  // server; its output goes to dir_.log.
  bool Run(const std::string& action) {
    const std::string command = "env -u ZELT_TEST_PG ZELT_TEST_PG_DIR=" + dir_ +
                                " ZELT_TEST_PG_PORT=" + std::to_string(port_) + " " +
                                ZELT_SOURCE_DIR + "/scripts/start-test-postgres.sh " + action +
                                " >>" + dir_ + ".log 2>&1";
    return std::system(command.c_str()) == 0;
  }
  std::string Log() const { return ReadFile(dir_ + ".log"); }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=zelt_test";
  }
  // Rows holding `body`, through a connection of its own (-1 when the server
  // cannot be reached).
  int64_t RowsWithBody(const std::string& body) {
    try {
      auto admin = PostgresEngine().Connect(DbParams{conninfo(), "postgres", "", "zelt-test"});
      return test::RowsWithBody(*admin, body);
    } catch (const DatabaseError&) {
      return -1;
    }
  }

 private:
  const int port_;
  const std::string dir_;
};

}  // namespace zelt::test
