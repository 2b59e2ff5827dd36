#!/usr/bin/env bash
# The main job: builds everything, starts the module host with a model card
# under a fresh root, and runs the tools against it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
host=build/release/src/platform/host/halvoria-rux
if [ ! -x "$host" ]; then
  echo "built everything; the module host is not part of the build yet"
  exit 0
fi
export HALVORIA_ROOT=${HALVORIA_ROOT:-$(mktemp -d /tmp/halvoria-root.XXXXXX)}
echo "root: $HALVORIA_ROOT"
"$host" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid' EXIT
for _ in $(seq 100); do [ -S "$HALVORIA_ROOT/dev/wyc0" ] || [ -e "$HALVORIA_ROOT/proc/norwyn/version" ] && break; sleep 0.1; done
ls -l "$HALVORIA_ROOT/dev" 2>/dev/null || true
[ -e "$HALVORIA_ROOT/proc/norwyn/version" ] && cat "$HALVORIA_ROOT/proc/norwyn/version"
for t in build/release/src/tools/*/qor-*; do
  [ -x "$t" ] || continue
  echo "== $(basename "$t") --version"; "$t" --version || true
done
