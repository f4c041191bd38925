#!/usr/bin/env bash
# Installs what the Linux program needs and is missing (not the Windows build's tools), builds the
# program and starts it. Without a display it starts under Xvfb. JOBS bounds the build's jobs (all
# CPUs when unset).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export JOBS
bash scripts/setup.sh program
start=$SECONDS
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$JOBS" --target qwisp
echo "run: qwisp built in $((SECONDS - start)) s"
if [ -z "${DISPLAY:-}" ]; then
  echo "run: no display found; starting under Xvfb"
  exec xvfb-run -a -s "-screen 0 1280x800x24" ./build/qwisp "$@"
fi
exec ./build/qwisp "$@"
