#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, every library
# instrumented) into ./build-fuzz and runs each named target for a number of
# executions, starting from its kept corpus in fuzz/corpus/<target>/.
#
#   scripts/reliability/fuzz.sh [-runs N] [target...]      default: all, 10000000
#
# New inputs the fuzzer finds go to a scratch directory, not into the repo;
# a crasher is copied into fuzz/corpus/<target>/ (keep it there: CTest
# replays it) and the run of that target fails. The last line of each run
# ("Done N runs in S second(s)") and the final statistics go to stdout and
# to build-fuzz/fuzz-logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=10000000
if [[ "${1:-}" == "-runs" ]]; then
  runs=$2
  shift 2
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(int_conv ini_file request_parser access_rules time_code error_page)
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZELT_FUZZ=ON >/dev/null
ninja -C build-fuzz "${targets[@]}"

scratch=$(mktemp -d /dev/shm/zelt-fuzz-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p build-fuzz/fuzz-logs
failed=0
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target" "$scratch/$target-crashes"
  log=build-fuzz/fuzz-logs/$target.log
  echo "== $target: $runs runs"
  status=0
  # -rss_limit_mb: ASan's quarantine alone holds 256 MB.
  build-fuzz/fuzz/"$target" -runs="$runs" -print_final_stats=1 -rss_limit_mb=4096 \
    -artifact_prefix="$scratch/$target-crashes/" "$scratch/$target" "fuzz/corpus/$target" \
    >"$log" 2>&1 || status=$?
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' \
    "$log" || true
  for crash in "$scratch/$target-crashes"/*; do
    [[ -e "$crash" ]] || continue
    cp "$crash" "fuzz/corpus/$target/"
    echo "   kept $(basename "$crash") in fuzz/corpus/$target/"
  done
  if ((status != 0)); then
    echo "   FAILED (exit $status): see $log"
    failed=1
  fi
done
exit $failed
