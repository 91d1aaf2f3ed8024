#!/usr/bin/env bash
# The long reliability runs: the tests of tests/reliability/ at full size
# (ZELT_RELIABILITY=long) on the plain build in ./build, then the table of
# the figures they measured, each beside its goal.
#
#   scripts/reliability/run.sh [gtest filter]      default: every test (about 35 min)
#
# e.g. scripts/reliability/run.sh 'FloodTest.*'. Needs the user zelt-test
# (created here; root or sudo) and the package faketime (scripts/deps.sh
# --test). The full log and the table go to build/reliability-<time>.log.
set -euo pipefail
cd "$(dirname "$0")/../.."
filter=${1:-*}
scripts/build.sh
scripts/reliability/test-user.sh
scripts/start-test-postgres.sh >/dev/null
log=build/reliability-$(date +%Y%m%d-%H%M%S).log
status=0
ZELT_RELIABILITY=long build/tests/zelt_reliability_test --gtest_filter="$filter" 2>&1 |
  tee "$log" || status=$?
{
  echo
  echo "Figures (ZELT_RELIABILITY=long, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores):"
  sed -n 's/^\[figure\] \(.*\) = \(.*\) (goal \(.*\))$/  \1 = \2   [goal \3]/p' "$log"
} | tee -a "$log"
exit $status
