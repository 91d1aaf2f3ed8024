#!/usr/bin/env bash
# Installs what is missing, builds, starts what the tests need (a private
# PostgreSQL server on 127.0.0.1) and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/deps.sh --test
scripts/build.sh
if [[ -x scripts/start-test-postgres.sh ]]; then
  scripts/start-test-postgres.sh
fi
cd build
ctest --output-on-failure -j2 --timeout 900
