#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the unit tests
# again under AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/setup.sh

JOBS=$(nproc)

build() {  # dir, target, extra cmake args...
  local dir=$1 target=$2; shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" --target "$target"
}

# The secret-store tests talk to a real keyring daemon in a private session bus, with a keyring
# folder of its own so that an existing login keyring (and its password) never gets in the way.
in_session() {
  local keyrings
  keyrings=$(mktemp -d)
  dbus-run-session -- bash -c 'echo -n qwisp-test | XDG_DATA_HOME="$1" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; shift; exec "$@"' _ "$keyrings" "$@"
}

export GGML_NO_BACKTRACE=1
# whisper.cpp's OpenMP workers spin while waiting; on a busy machine that slows each run tenfold.
export OMP_WAIT_POLICY=passive

build build all
in_session ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 600

build build-asan unit_tests -DQWISP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  in_session ctest --test-dir build-asan --output-on-failure -j "$JOBS" -L unit --timeout 600

build build-tsan unit_tests -DQWISP_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  in_session ctest --test-dir build-tsan --output-on-failure -j "$JOBS" -L unit -R 'Concurrency' --timeout 600

# The Windows target: cross-compiled with mingw-w64; its unit tests run under wine, headless, with a
# UTF-8 locale, in a throw-away prefix (scripts/wine-run.sh is the build's test emulator).
windows_tests() {
  cmake -S "$ROOT" -B build-windows -G Ninja --toolchain "$ROOT/cmake/toolchains/mingw-w64.cmake" >/dev/null
  cmake --build build-windows -j "$JOBS"
  ctest --test-dir build-windows --output-on-failure --timeout 600
}
windows_tests
