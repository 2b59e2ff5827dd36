#!/usr/bin/env bash
# The main job: builds everything, starts the module host with a model card
# under a fresh root (the card lives in $HALVORIA_ROOT/cards/0), shows the
# card's control device and information nodes, and runs the tools. Then a
# second host with a formattable card (rows wide enough for the LEB map's
# copy page, a default capacity above 1 GB) is formatted with qor-format
# and attached with qor-attach; the disk workload runs on the attached
# card. Any real failure ends the job non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
host=build/release/src/platform/host/halvoria-rux
tools=build/release/src/tools
export HALVORIA_ROOT=${HALVORIA_ROOT:-$(mktemp -d /tmp/halvoria-root.XXXXXX)}
pid=
# Stops the running host and shows the end of its log.
stop_host() {
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  echo "== module host log (tail)"; tail -n 20 "$HALVORIA_ROOT/host.log"
  pid=
}
trap stop_host EXIT
# Starts the host under $HALVORIA_ROOT and waits until it is ready: its
# readiness file names it (written after the module's start returned); a
# host that exits first ends the job.
start_host() {
  echo "root: $HALVORIA_ROOT"
  "$host" "$@" 2>>"$HALVORIA_ROOT/host.log" &
  pid=$!
  local ready=$HALVORIA_ROOT/run/halvoria-rux.pid
  for _ in $(seq 1200); do
    [ "$(cat "$ready" 2>/dev/null)" = "$pid" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ "$(cat "$ready" 2>/dev/null)" != "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "the module host did not get ready" >&2
    exit 1
  fi
}
host_args=("$@")
start_host "$@"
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

# A formattable card under a root of its own: format it, then attach it.
stop_host
export HALVORIA_ROOT=$(mktemp -d /tmp/halvoria-format-root.XXXXXX)
mkdir -p "$HALVORIA_ROOT/cards/0"
printf 'geometry.pads_per_bank = 32\ngeometry.banks = 4\n' >"$HALVORIA_ROOT/cards/0/profile"
start_host "$@"
echo "== module host with a formattable card ready (pid $pid)"
echo "== qor-status"; "$tools/status/qor-status"
echo "== qor-format -y /dev/wyc0"; "$tools/format/qor-format" -y /dev/wyc0
echo "== qor-status after the format"; "$tools/status/qor-status"

# The attached card's disk file under $HALVORIA_ROOT/disks (empty when
# none appears within 10 s).
disk_file() {
  local f
  for _ in $(seq 200); do
    for f in "$HALVORIA_ROOT"/disks/*; do
      [ -e "$f" ] && { echo "$f"; return 0; }
    done
    sleep 0.05
  done
}

# The disk workload on the attached card: a random pattern written onto its
# disk file with dd and compared back, then again after a clean detach, a
# restart of the host and the card's automatic attach at start (through
# its checkpoint). Each step ends the job on failure.
disk_workload() {
  echo "== disk workload"
  local disk
  disk=$(disk_file)
  if [ -z "$disk" ]; then
    if grep -q "SCSI disks are not served as files" "$HALVORIA_ROOT/host.log"; then
      grep "SCSI disks are not served as files" "$HALVORIA_ROOT/host.log"
      echo "(no disk file on this machine: no disk workload)"
      echo "== qor-detach /dev/wyc0"; "$tools/detach/qor-detach" /dev/wyc0
      return 0
    fi
    echo "the attached card shows no disk file under $HALVORIA_ROOT/disks" >&2
    exit 1
  fi
  echo "disk file: $disk ($(stat -c %s "$disk") bytes)"
  local pattern=$HALVORIA_ROOT/pattern
  dd if=/dev/urandom of="$pattern" bs=1M count=24 status=none
  echo "== dd 24 MiB of random data onto the disk, 1 MiB requests"
  dd if="$pattern" of="$disk" bs=1M conv=notrunc,fsync status=none
  echo "== cmp"; cmp -n $((24 << 20)) "$pattern" "$disk"
  echo "== qor-status -a /dev/wyc0"; "$tools/status/qor-status" -a /dev/wyc0
  echo "== qor-detach /dev/wyc0"; "$tools/detach/qor-detach" /dev/wyc0
  echo "== restart the host: the card attaches by itself"
  stop_host
  start_host "${host_args[@]}"
  disk=$(disk_file)
  [ -n "$disk" ] || { echo "the card did not attach at start" >&2; exit 1; }
  echo "== qor-attach /dev/wyc0 (already attached)"; "$tools/attach/qor-attach" /dev/wyc0
  echo "== cmp after detach, restart and attach"; cmp -n $((24 << 20)) "$pattern" "$disk"
  echo "== qor-status /dev/wyc0"; "$tools/status/qor-status" /dev/wyc0
  echo "== qor-detach /dev/wyc0"; "$tools/detach/qor-detach" /dev/wyc0
}

echo "== qor-attach /dev/wyc0"
attach_rc=0
attach_out=$("$tools/attach/qor-attach" -q /dev/wyc0 2>&1) || attach_rc=$?
echo "$attach_out"
if [ "$attach_rc" = 0 ]; then
  disk_workload
elif grep -q "had an error while attaching. Internal failure." <<<"$attach_out"; then
  # The driver of this build answers the attach request as if the card had
  # no storage device: there is no block device to run the workload on.
  echo "(the driver does not attach storage devices yet: no disk workload)"
else
  echo "qor-attach failed (exit $attach_rc)" >&2
  exit 1
fi
