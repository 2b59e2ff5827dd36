#!/usr/bin/env bash
# A crash campaign by hand, sharded over processes: each shard runs
# test_crash with its own seed (its own recorded run, its own crash points
# and kill runs), at most JOBS shards at once, and the figures of all
# shards are summed at the end.
#
#   tests/crash/run-campaign.sh [-b BUILD_DIR] [-s SHARDS] [-j JOBS]
#       [-p POINTS] [-k KILLS] [-o OPS] [-S FIRST_SEED] [-l LOG_DIR]
#
# POINTS and KILLS are the campaign's totals, split evenly over the shards
# (the first shards take the rest). Defaults: build/release, 8 shards, 4
# at once, 2,000 points, 200 kill runs, 400 operations a run, seeds from 1.
# Each shard's output stays in LOG_DIR/shard-N.log. The exit status is 0
# when every shard passed and the sums show no violation and no road
# disagreement.
set -u
build=build/release shards=8 jobs=4 points=2000 kills=200 ops=400 seed=1 logs=
while getopts "b:s:j:p:k:o:S:l:" opt; do
  case $opt in
    b) build=$OPTARG ;; s) shards=$OPTARG ;; j) jobs=$OPTARG ;; p) points=$OPTARG ;;
    k) kills=$OPTARG ;; o) ops=$OPTARG ;; S) seed=$OPTARG ;; l) logs=$OPTARG ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
  esac
done
bin=$build/tests/crash/test_crash
[ -x "$bin" ] || { echo "no $bin: build the crash targets first" >&2; exit 2; }
logs=${logs:-$(mktemp -d /tmp/crash-campaign.XXXXXX)}
mkdir -p "$logs"
start=$(date +%s)
pids=()
for ((i = 0; i < shards; i++)); do
  p=$((points / shards + (i < points % shards ? 1 : 0)))
  k=$((kills / shards + (i < kills % shards ? 1 : 0)))
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  "$bin" --seed $((seed + i)) --points "$p" --kills "$k" --ops "$ops" >"$logs/shard-$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { failed=$((failed + 1)); echo "shard $i (seed $((seed + i))) failed: $logs/shard-$i.log"; }
done
secs=$(($(date +%s) - start))
# Sums of the figures the shards printed for the prefix replay and the
# kill runs.
cat "$logs"/shard-*.log | awk -v secs="$secs" -v shards="$shards" -v failed="$failed" '
  function num(re,   m) { return match($0, re) ? substr($0, RSTART, RLENGTH) + 0 : 0 }
  function field(name,   s) {
    if (!match($0, name " [0-9]+")) return 0
    s = substr($0, RSTART, RLENGTH); sub(/.* /, "", s); return s + 0
  }
  /^crash prefix replay:/ { kind = "replay" }
  /^crash kill runs:/ { kind = "kill" }
  /^crash (prefix replay|kill runs):/ {
    tried[kind] += field("points tried"); passed[kind] += field("passed"); viol[kind] += field("violations")
    skipped[kind] += field("needs rescan"); roads[kind] += field("roads compared")
    maps[kind] += field("maps"); dis[kind] += field("disagreements")
  }
  /^crash run:/ { runs++; records += field("seed [0-9]+,"); }
  /^crash reclaims:/ { reclaims += field("reclaims") }
  END {
    printf "shards %d (failed %d), %d s\n", shards, failed, secs
    printf "prefix replay: points %d, passed %d, violations %d, skipped (needs rescan) %d; roads compared %d (maps %d), disagreements %d; reclaims in the recorded runs %d\n",
      tried["replay"], passed["replay"], viol["replay"], skipped["replay"], roads["replay"], maps["replay"], dis["replay"], reclaims
    printf "kill runs: %d, passed %d, violations %d\n", tried["kill"], passed["kill"], viol["kill"]
    exit (failed || viol["replay"] || viol["kill"] || dis["replay"]) ? 1 : 0
  }'
