#!/usr/bin/env bash
# Runs the test programs that start the module host (every CTest test
# labelled "host") many times, several at once and under extra CPU load, and
# prints how many runs failed and which programs and tests they were.
#
#   scripts/stress-host-tests.sh [runs] [parallel]
#
# runs      total runs across the programs, taken in turn (default 200)
# parallel  runs at once (default 8)
#
# Environment: BUILD_DIR (default build/plain, configured and built when
# needed), STRESS_LOAD (CPU-burning processes beside the runs, default 2),
# STRESS_TIMEOUT (seconds per run, default 300), STRESS_LOGS (where the
# logs go, default a new /tmp/rux-stress-XXXXXX). The logs of failing runs
# are kept there; the exit code is 0 only when every run passed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
parallel=${2:-8}
build=${BUILD_DIR:-build/plain}
load=${STRESS_LOAD:-2}
limit=${STRESS_TIMEOUT:-300}
logs=${STRESS_LOGS:-$(mktemp -d /tmp/rux-stress-XXXXXX)}
mkdir -p "$logs"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j 6 >/dev/null

# The programs: the commands of the tests labelled "host".
mapfile -t programs < <(ctest --test-dir "$build" -N -V -L '^host$' | sed -n 's/^.*Test command: //p' | awk '{print $1}')
if [ "${#programs[@]}" -eq 0 ]; then
  echo "no test labelled 'host' in $build" >&2
  exit 2
fi
echo "programs (${#programs[@]}):"
for p in "${programs[@]}"; do echo "  ${p#"$PWD/"}"; done
echo "runs: $runs, $parallel at once, $load load process(es), logs in $logs"

burners=()
stop_burners() {
  for b in "${burners[@]}"; do kill "$b" 2>/dev/null || true; done
  for b in "${burners[@]}"; do wait "$b" 2>/dev/null || true; done
  burners=()
}
trap stop_burners EXIT
for _ in $(seq "$load"); do
  (while :; do :; done) &
  burners+=($!)
done

# One run: the program's output in its log, its exit code beside it.
one_run() {
  local i=$1 prog=$2
  local name
  name=$(basename "$prog")
  local log="$logs/run-$i-$name.log"
  local rc=0
  timeout --kill-after=10 "$limit" "$prog" --gtest_color=no >"$log" 2>&1 || rc=$?
  echo "$rc $name" >"$logs/run-$i.rc"
  if [ "$rc" -eq 0 ]; then rm -f "$log"; fi
}

start=$(date +%s)
running=0
for i in $(seq 1 "$runs"); do
  prog=${programs[$(((i - 1) % ${#programs[@]}))]}
  one_run "$i" "$prog" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || true
  running=$((running - 1))
done
stop_burners
elapsed=$(($(date +%s) - start))

failures=0
report=""
for i in $(seq 1 "$runs"); do
  read -r rc name <"$logs/run-$i.rc"
  [ "$rc" -eq 0 ] && continue
  failures=$((failures + 1))
  log="$logs/run-$i-$name.log"
  tests=$(sed -n 's/^\[  FAILED  \] \([A-Za-z_][^ ,]*\.[^ ,]*\).*/\1/p' "$log" | sort -u | tr '\n' ' ')
  [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && tests="${tests}(timed out) "
  report+="  run $i: $name exit $rc: ${tests:-(no test named)} log: $log"$'\n'
done
rm -f "$logs"/run-*.rc
echo "== stress: $runs runs, $failures failures, ${elapsed}s"
if [ "$failures" -ne 0 ]; then
  printf '%s' "$report"
  exit 1
fi
rmdir "$logs" 2>/dev/null || true
