#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests in phases: the normal build; the unit and
# integration tests again under AddressSanitizer + UndefinedBehaviorSanitizer; the tests where
# threads meet (labels ending in "-threads") under ThreadSanitizer; the Windows build under wine.
#
#   scripts/test.sh [normal] [asan] [tsan] [windows] [-R <pattern>] [-- <more ctest arguments>]
#
# With no phase named, all four run, in that order; with -R, only the ctest entries whose names
# match (a ctest -R pattern) run in each phase named, built and run as the whole run does them.
# JOBS bounds the jobs of the builds and of ctest (all CPUs when unset).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

phases=() ctest_args=()
while [ $# -gt 0 ]; do
  case $1 in
    normal | asan | tsan | windows) phases+=("$1") ;;
    -R) [ $# -ge 2 ] || { echo "test.sh: -R needs a pattern" >&2; exit 2; }
      ctest_args+=(-R "$2"); shift ;;
    --) shift; ctest_args+=("$@"); break ;;
    *) echo "test.sh: unknown argument '$1' (phases: normal asan tsan windows;" \
        "-R <pattern>; -- <ctest arguments>)" >&2
      exit 2 ;;
  esac
  shift
done
[ ${#phases[@]} -gt 0 ] || phases=(normal asan tsan windows)
has_phase() { [[ " ${phases[*]} " == *" $1 "* ]]; }

JOBS=${JOBS:-$(nproc)}
export JOBS

parts=()
if has_phase normal || has_phase asan || has_phase tsan; then parts+=(tests); fi
if has_phase windows; then parts+=(windows); fi
bash scripts/setup.sh "${parts[@]}"

# CPU seconds used so far by the processes this script started and waited for (not by daemons
# they leave behind, such as wine's server): with the wall times, what a machine with fewer CPUs
# would take.
cpu_now() {  # sets CPU; times runs in this shell, as a subshell's children are not this shell's
  times >"$TIMES"
  CPU=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] } }
             END { printf "%d", n }' "$TIMES")
}
TIMES=$(mktemp)
trap 'rm -f "$TIMES"' EXIT

build() {  # dir, targets..., -- extra cmake args...
  local dir=$1; shift
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=(--target "$1"); shift; done
  [ $# -gt 0 ] && shift
  local start=$SECONDS cpu
  cpu_now
  cpu=$CPU
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" "${targets[@]}"
  cpu_now
  echo "test.sh: $dir built in $((SECONDS - start)) s ($((CPU - cpu)) CPU s)"
}

# Each run gets namespaces of its own where the machine allows (scripts/isolated.sh): nothing else
# on the machine holds its port 8765 or sees its fake game process, and nothing it starts outlives
# it. Inside, the secret-store tests talk to a real keyring daemon in a private session bus, with
# a keyring folder of its own so that an existing login keyring (and its password) never gets in
# the way.
run_tests() {  # build dir, ctest args...
  local dir=$1 keyrings rc=0 start=$SECONDS cpu
  shift
  cpu_now
  cpu=$CPU
  keyrings=$(mktemp -d)
  bash scripts/isolated.sh dbus-run-session -- bash -c \
    'echo -n qwisp-test | XDG_DATA_HOME="$1" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; shift; exec "$@"' \
    _ "$keyrings" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600 "$@" \
    ${ctest_args[@]+"${ctest_args[@]}"} || rc=$?
  rm -rf "$keyrings"
  cpu_now
  echo "test.sh: $dir tested in $((SECONDS - start)) s ($((CPU - cpu)) CPU s)," \
    "${SECONDS} s since the start"
  return "$rc"
}

export GGML_NO_BACKTRACE=1
# whisper.cpp's OpenMP workers spin while waiting; on a busy machine that slows each run tenfold.
export OMP_WAIT_POLICY=passive

if has_phase normal; then
  build build all
  run_tests build
fi

if has_phase asan; then
  build build-asan unit_tests integration_tests -- -DQWISP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests build-asan -L 'unit|integration'
fi

if has_phase tsan; then
  # OpenMP's own threads are not instrumented, so whisper.cpp uses ggml's thread pool here.
  build build-tsan unit_tests integration_tests -- -DQWISP_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DGGML_OPENMP=OFF
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_tests build-tsan -L threads
fi

# The Windows target: cross-compiled with mingw-w64 against the libraries that setup.sh built from
# Debian's sources (scripts/windows-libs.sh) and run under wine, headless, with a UTF-8 locale, in
# a wine prefix of the build's own (scripts/wine-run.sh is the build's emulator).
windows_tests() {
  local start rc=0 cpu
  build build-windows all -- --toolchain "$ROOT/cmake/toolchains/mingw-w64.cmake"
  start=$SECONDS
  cpu_now
  cpu=$CPU
  ctest --test-dir build-windows --output-on-failure -j "$JOBS" --timeout 600 \
    ${ctest_args[@]+"${ctest_args[@]}"} || rc=$?
  # The prefix's wine server would otherwise linger for a few seconds after the last test.
  WINEPREFIX="$ROOT/build-windows/wine-prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
  cpu_now
  echo "test.sh: build-windows tested in $((SECONDS - start)) s ($((CPU - cpu)) CPU s)," \
    "${SECONDS} s since the start"
  return "$rc"
}
if has_phase windows; then windows_tests; fi
