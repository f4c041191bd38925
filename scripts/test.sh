#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the unit and
# integration tests again under AddressSanitizer + UndefinedBehaviorSanitizer, then the tests
# where threads meet (labels ending in "-threads") under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/setup.sh

JOBS=$(nproc)

build() {  # dir, targets..., -- extra cmake args...
  local dir=$1; shift
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=(--target "$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" "${targets[@]}"
}

# Each run gets namespaces of its own where the machine allows (scripts/isolated.sh): nothing else
# on the machine holds its port 8765 or sees its fake game process, and nothing it starts outlives
# it. Inside, the secret-store tests talk to a real keyring daemon in a private session bus, with
# a keyring folder of its own so that an existing login keyring (and its password) never gets in
# the way.
run_tests() {  # build dir, ctest args...
  local dir=$1 keyrings rc=0
  shift
  keyrings=$(mktemp -d)
  bash scripts/isolated.sh dbus-run-session -- bash -c \
    'echo -n qwisp-test | XDG_DATA_HOME="$1" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; shift; exec "$@"' \
    _ "$keyrings" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600 "$@" || rc=$?
  rm -rf "$keyrings"
  echo "test.sh: $dir tested, ${SECONDS}s since the start"
  return "$rc"
}

export GGML_NO_BACKTRACE=1
# whisper.cpp's OpenMP workers spin while waiting; on a busy machine that slows each run tenfold.
export OMP_WAIT_POLICY=passive

build build all
run_tests build

build build-asan unit_tests integration_tests -- -DQWISP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_tests build-asan -L 'unit|integration'

# OpenMP's own threads are not instrumented, so whisper.cpp uses ggml's thread pool here.
build build-tsan unit_tests integration_tests -- -DQWISP_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DGGML_OPENMP=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_tests build-tsan -L threads

# The Windows target: cross-compiled with mingw-w64 against the libraries that setup.sh built from
# Debian's sources (scripts/windows-libs.sh); every gtest of its test program is a ctest entry of its
# own, run under wine, headless, with a UTF-8 locale, in a wine prefix of the build's own
# (scripts/wine-run.sh is the build's emulator).
windows_tests() {
  local start=$SECONDS rc=0
  cmake -S "$ROOT" -B build-windows -G Ninja --toolchain "$ROOT/cmake/toolchains/mingw-w64.cmake" >/dev/null
  cmake --build build-windows -j "$JOBS"
  ctest --test-dir build-windows --output-on-failure -j "$JOBS" --timeout 600 || rc=$?
  # The prefix's wine server would otherwise linger for a few seconds after the last test.
  WINEPREFIX="$ROOT/build-windows/wine-prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
  echo "test.sh: build-windows tested in $((SECONDS - start))s, ${SECONDS}s since the start"
  return "$rc"
}
windows_tests
