#!/usr/bin/env bash
# Installs what is missing, builds, starts what the tests need (a private
# PostgreSQL server on 127.0.0.1, the unprivileged user zelt-test) and runs
# every test; then the whole suite again on an AddressSanitizer +
# UndefinedBehaviorSanitizer build made with clang, whose thread-safety
# analysis must find nothing, and the concurrency tests on a
# ThreadSanitizer build (scripts/test-sanitized.sh).
# The fuzz corpora are replayed by CTest in the gcc and sanitizer stages
# (tests *_corpus).
#
#   scripts/test.sh                    everything (what CI runs)
#   scripts/test.sh --no-sanitizers    the ordinary build only
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/deps.sh --test nginx openssl
scripts/build.sh
scripts/reliability/test-user.sh
if [[ -x scripts/start-test-postgres.sh ]]; then
  scripts/start-test-postgres.sh
fi
(cd build && ctest --output-on-failure -j2 --timeout 900)

[[ "${1:-}" == "--no-sanitizers" ]] && exit 0

echo "== clang with -Wthread-safety -Werror, AddressSanitizer + UndefinedBehaviorSanitizer: every test"
scripts/test-sanitized.sh address

# Every test whose code runs on several threads at once, labelled tsan
# (cmake/test_labels.cmake): the listener and its client threads, the
# client table, the connection pool, the access log, request handling,
# expiry, and the end-to-end floods, relays and faults. The targets are the
# programs that hold them, and the binary the end-to-end tests run.
echo "== ThreadSanitizer: the concurrency tests"
ZELT_SANITIZE_TARGETS="zelt zelt_proxy_test zelt_access_test zelt_cache_test zelt_manybase_test
  zelt_e2e_test zelt_reliability_test" \
  scripts/test-sanitized.sh thread -L tsan
