#!/bin/sh
# Starts a private PostgreSQL server for Zelt's tests and loads the page
# table into its database zelt_test. Installs nothing: the server binaries
# come from Debian's postgresql package (/usr/lib/postgresql/<n>/bin).
#
#   scripts/start-test-postgres.sh            start (quick when already up)
#   scripts/start-test-postgres.sh stop       stop the server of the directory
#   scripts/start-test-postgres.sh destroy    stop it and delete its directory
#
# ZELT_TEST_PG_DIR (default /tmp/zelt-test-pg) and ZELT_TEST_PG_PORT (default
# 55432) choose the cluster, so a test that stops and restarts a server can
# have one of its own. The server listens on 127.0.0.1 only and trusts every
# local connection: for tests, never for data that matters.
#
# When ZELT_TEST_PG is set, the tests use the server it names and "start"
# does nothing.
#
# Run as root, the server runs as the OS user postgres (initdb refuses root).

set -eu

action=${1:-start}
dir=${ZELT_TEST_PG_DIR:-/tmp/zelt-test-pg}
port=${ZELT_TEST_PG_PORT:-55432}
database=zelt_test
here=$(cd "$(dirname "$0")" && pwd)
schema="$here/../sql/schema.sql"

case "$dir" in
  /tmp/zelt-test-pg*) ;;
  *) echo "start-test-postgres.sh: refusing to manage $dir (must be under /tmp/zelt-test-pg*)" >&2
     exit 2 ;;
esac

if [ "$action" = start ] && [ -n "${ZELT_TEST_PG:-}" ]; then
  echo "start-test-postgres.sh: ZELT_TEST_PG is set; the tests use that server"
  exit 0
fi

# The newest installed server version; a PATH lookup as the last resort.
bindir=
for candidate in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V); do
  [ -x "$candidate/initdb" ] && bindir=$candidate
done
if [ -z "$bindir" ]; then
  initdb_path=$(command -v initdb || true)
  if [ -z "$initdb_path" ]; then
    echo "start-test-postgres.sh: no PostgreSQL server found (apt-get install postgresql)" >&2
    exit 1
  fi
  bindir=$(dirname "$initdb_path")
fi

# Runs a command as the server's owner.
if [ "$(id -u)" = 0 ]; then
  owner=postgres
  as_owner() { runuser -u postgres -- "$@"; }
else
  owner=$(id -un)
  as_owner() { "$@"; }
fi

data="$dir/data"
log="$dir/server.log"

psql_admin() {
  "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres "$@"
}

server_up() {
  "$bindir/pg_isready" -q -h 127.0.0.1 -p "$port" -d postgres -U postgres
}

mkdir -p "$dir"
chown "$owner" "$dir" 2>/dev/null || true
chmod 0755 "$dir"

# One invocation at a time per directory: parallel test runs may all ask.
exec 9>"$dir.lock"
flock 9

case "$action" in
  stop)
    if [ -f "$data/postmaster.pid" ]; then
      as_owner "$bindir/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null || true
    fi
    exit 0 ;;
  destroy)
    if [ -f "$data/postmaster.pid" ]; then
      as_owner "$bindir/pg_ctl" -D "$data" -m immediate -w -t 60 stop >/dev/null || true
    fi
    rm -rf "$dir"
    rm -f "$dir.lock"
    exit 0 ;;
  start) ;;
  *) echo "usage: $0 [start|stop|destroy]" >&2; exit 2 ;;
esac

# A cluster of another server version cannot be started: make a new one.
version=$("$bindir/postgres" --version | sed 's/[^0-9]*\([0-9]*\).*/\1/')
if [ -f "$data/PG_VERSION" ] && [ "$(cat "$data/PG_VERSION")" != "$version" ]; then
  rm -rf "$data"
fi

if [ ! -f "$data/PG_VERSION" ]; then
  rm -rf "$data"
  as_owner "$bindir/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C --no-sync \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  cat >>"$data/postgresql.conf" <<EOF

# Zelt test server: loopback only, its own socket directory, durability off.
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
fi

if ! server_up; then
  # A stale pid file from a killed server would stop pg_ctl; the port
  # answers nothing, so no server of this directory is running.
  if [ -f "$data/postmaster.pid" ]; then
    pid=$(head -1 "$data/postmaster.pid")
    if ! kill -0 "$pid" 2>/dev/null; then rm -f "$data/postmaster.pid"; fi
  fi
  # 9>&- : the server must not inherit the lock, or it would hold it for good.
  # The port lies in the range the kernel hands out to outgoing connections:
  # right after a benchmark's burst of loopback connections one of them may
  # still hold it for a moment, so a start that found it taken is tried again.
  attempt=1
  until as_owner "$bindir/pg_ctl" -D "$data" -l "$log" -w -t 60 start >/dev/null 9>&-; do
    if [ "$attempt" -ge 5 ] || ! tail -8 "$log" | grep -q "Address already in use"; then
      echo "start-test-postgres.sh: the server did not start; its log:" >&2
      tail -20 "$log" >&2
      exit 1
    fi
    attempt=$((attempt + 1))
    sleep 3
  done
fi

if [ "$(psql_admin -d postgres -tAc "select 1 from pg_database where datname = '$database'")" != 1 ]; then
  psql_admin -d postgres -c "create database $database"
fi
if [ -z "$(psql_admin -d "$database" -tAc "select to_regclass('public.inetpages')")" ]; then
  psql_admin -d "$database" -f "$schema"
fi
echo "start-test-postgres.sh: server on 127.0.0.1:$port, database $database"
