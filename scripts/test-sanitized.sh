#!/usr/bin/env bash
# Builds Zelt with a sanitizer and runs tests on that build, every report
# of every process counted as a failure:
#
#   scripts/test-sanitized.sh address [ctest arguments]   ASan + UBSan in ./build-asan
#   scripts/test-sanitized.sh thread  [ctest arguments]   TSan in ./build-tsan
#
# The ASan + UBSan build is made with clang, whose thread-safety analysis
# (-Wthread-safety, an error like every warning) checks on the way that each
# ZELT_GUARDED_BY member is used under its lock and each ZELT_REQUIRES
# function is called with it held: one build of the whole tree does both
# jobs. The TSan build uses the default compiler.
#
# ZELT_SANITIZE_TARGETS (blank-separated) builds only those targets, for a
# run that selects its tests with -R. The end-to-end tests run the zelt of
# the same build directory, so the program under test is sanitized too.
#
# Reports go to files, never only to a terminal: the test programs' own and
# those of anything they start write to <build>/sanitizer-reports/ (the
# e2e helper ZeltProcess gives its zelt a path of its own and fails the test
# whose zelt wrote a report). The run fails when a test fails or any report
# file is there, and prints the reports.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
compiler=()
case "$kind" in
  address) dir=build-asan; compiler=(CC=clang CXX=clang++) ;;
  thread) dir=build-tsan ;;
  *) echo "usage: $0 address|thread [ctest arguments]" >&2; exit 2 ;;
esac
shift

# -O1 and line tables only: quicker to build on a small machine, and still
# every frame of a report with its file and line.
# A build directory configured with another compiler cannot be switched.
if [[ -f $dir/CMakeCache.txt ]] && ((${#compiler[@]})) &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
env "${compiler[@]}" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELT_SANITIZE="$kind" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
# shellcheck disable=SC2086  # the targets are blank-separated on purpose
ninja -C "$dir" ${ZELT_SANITIZE_TARGETS:-}

reports=$PWD/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"  # a zelt run as another user writes here too
export ASAN_OPTIONS="exitcode=86:detect_leaks=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="exitcode=86:second_deadlock_stack=1:log_path=$reports/tsan"

status=0
(cd "$dir" && ctest --output-on-failure -j2 --timeout 900 "$@") || status=$?
found=$(find "$reports" -type f | sort)
if [[ -n "$found" ]]; then
  echo "Sanitizer reports in $reports:"
  for report in $found; do
    echo "--- $report"
    head -c 20000 "$report"
  done
  status=1
fi
exit $status
