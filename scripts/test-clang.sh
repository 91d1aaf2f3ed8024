#!/usr/bin/env bash
# Builds the libraries, their unit-test programs and the program itself
# (its Qt window included) with clang into ./build-clang, clang's
# thread-safety analysis counting as errors (-Wthread-safety: a
# ZELT_GUARDED_BY member used without its lock, a ZELT_REQUIRES function
# called without it), then runs the unit tests (ctest -L unit) on that
# build. The end-to-end and reliability suites run in the gcc and sanitizer
# stages; `ninja -C build-clang` builds the rest of the tree with clang too.
#
#   scripts/test-clang.sh [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
# -O1 without debug information: the build is for the warnings and a quick
# run of the unit tests, and links fastest this way.
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" >/dev/null
ninja -C build-clang zelt zelt_unit_tests
(cd build-clang && ctest --output-on-failure -j2 --timeout 900 -L unit "$@")
