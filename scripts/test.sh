#!/usr/bin/env bash
# Builds everything and runs every test: a plain build (Debug, no
# sanitizer) runs all tests first, as users build it; the AddressSanitizer
# and UndefinedBehaviorSanitizer build runs all tests, the ThreadSanitizer
# build runs the concurrency tests, and the optimised release build runs
# all tests and a quick check of every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
# The four builds take about 5 GB; say what the disk has, so a build that
# runs out of space is recognised as such.
df -h . | tail -n 1 | awk '{print "disk: " $4 " free of " $2}'

cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRUX_SANITIZER= >/dev/null
cmake --build build/plain -j "$jobs"
ctest --test-dir build/plain --output-on-failure -j "$jobs"

cmake -S . -B build/asan -G Ninja -DRUX_SANITIZER=asan >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

cmake -S . -B build/tsan -G Ninja -DRUX_SANITIZER=tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target rux_tsan_tests
# ThreadSanitizer needs a fixed address layout on kernels with wide mmap
# randomisation; where the personality call is refused, run as is.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "${norandom[@]}" ctest --test-dir build/tsan -L tsan --output-on-failure -j "$jobs"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"
for b in build/release/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b --quick"
  "$b" --quick
done
echo "all tests passed"
