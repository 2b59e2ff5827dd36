#!/usr/bin/env bash
# The main job: builds everything, starts the module host with a model card
# under a fresh root (the card lives in $HALVORIA_ROOT/cards/0), shows the
# card's control device and information nodes, and runs the tools.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
host=build/release/src/platform/host/halvoria-rux
export HALVORIA_ROOT=${HALVORIA_ROOT:-$(mktemp -d /tmp/halvoria-root.XXXXXX)}
echo "root: $HALVORIA_ROOT"
"$host" "$@" 2>"$HALVORIA_ROOT/host.log" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid || true; echo "== module host log (tail)"; tail -n 20 "$HALVORIA_ROOT/host.log"' EXIT
# The host is ready once its readiness file names it (written after the
# module's start returned); a host that exits first ends the job.
ready=$HALVORIA_ROOT/run/halvoria-rux.pid
for _ in $(seq 1200); do
  [ "$(cat "$ready" 2>/dev/null)" = "$pid" ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.05
done
if [ "$(cat "$ready" 2>/dev/null)" != "$pid" ] || ! kill -0 $pid 2>/dev/null; then
  echo "the module host did not get ready" >&2
  exit 1
fi
echo "== module host ready (pid $pid)"
echo "== control devices"
ls -l "$HALVORIA_ROOT/dev" 2>/dev/null || echo "(none)"
echo "== card probe"
grep -E 'Found device|probed|MINIMAL MODE|Firmware version' "$HALVORIA_ROOT/host.log" || true
if [ -d "$HALVORIA_ROOT/proc/norwyn" ]; then
  echo "== information nodes"
  ls -R "$HALVORIA_ROOT/proc/norwyn" 2>/dev/null | head -40 || true
  for f in "$HALVORIA_ROOT"/proc/norwyn/version "$HALVORIA_ROOT"/proc/norwyn/wyc0/*; do
    [ -f "$f" ] || continue
    echo "-- ${f#"$HALVORIA_ROOT"}"; head -c 2000 "$f" 2>/dev/null || true; echo
  done
fi
tools=build/release/src/tools
if [ -x "$tools/proc/qor-proc" ]; then
  echo "== qor-proc norwyn/version"; "$tools/proc/qor-proc" norwyn/version || true
fi
if [ -x "$tools/status/qor-status" ]; then
  echo "== qor-status"; "$tools/status/qor-status" || true
  echo "== qor-status -F hvl.product_name /dev/wyc0"; "$tools/status/qor-status" -F hvl.product_name /dev/wyc0 || true
fi
# The maintenance tools against the running card (each reports its own
# failure; the job goes on).
run_tool() { echo "== $*"; "$tools/$1" "${@:2}" || echo "(exit $?)"; }
[ -x "$tools/status/qor-status" ] && run_tool status/qor-status -a
[ -x "$tools/beacon/qor-beacon" ] && { run_tool beacon/qor-beacon -1 /dev/wyc0; run_tool beacon/qor-beacon /dev/wyc0; run_tool beacon/qor-beacon -0 /dev/wyc0; }
[ -x "$tools/pci-check/qor-pci-check" ] && run_tool pci-check/qor-pci-check -n
[ -x "$tools/erase-count/qor-erase-count" ] && run_tool erase-count/qor-erase-count -s /dev/wyc0
[ -x "$tools/mel-dump/qor-mel-dump" ] && run_tool mel-dump/qor-mel-dump /dev/wyc0 "$HALVORIA_ROOT/mel.xml" && head -c 1500 "$HALVORIA_ROOT/mel.xml" 2>/dev/null && echo
for t in "$tools"/*/qor-*; do
  [ -x "$t" ] || continue
  echo "== $(basename "$t") --version"; "$t" --version || true
done
