#!/usr/bin/env bash
# Installs what is missing, builds and starts the program. Without a display it starts under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target qwisp
if [ -z "${DISPLAY:-}" ]; then
  echo "run: no display found; starting under Xvfb"
  exec xvfb-run -a -s "-screen 0 1280x800x24" ./build/qwisp "$@"
fi
exec ./build/qwisp "$@"
