#!/usr/bin/env bash
# Runs the whole test suite: set-up and build, then every test in the normal
# build and again in the AddressSanitizer + UBSan build, and a short fixed run
# of each fuzz target over its seed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/setup.sh"
"$root/scripts/setup.sh" --asan
"$root/scripts/setup.sh" --fuzz

status=0
echo "== tests (normal build)"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" </dev/null || status=1
echo "== tests (address and undefined behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" </dev/null || status=1
echo "== fuzz targets (a short fixed run of each)"
ctest --test-dir "$root/build-fuzz" -L fuzz --output-on-failure -j"$jobs" </dev/null || status=1
exit $status
