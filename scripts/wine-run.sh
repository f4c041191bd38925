#!/usr/bin/env bash
# Runs one Windows program under wine, headless, in a throw-away prefix unless WINEPREFIX is set;
# exits with the program's exit code. Used as the cross build's test emulator.
set -uo pipefail
WINE=${QWISP_WINE:-/usr/lib/wine/wine64}
if [ ! -x "$WINE" ]; then WINE=$(command -v wine64 || command -v wine); fi
WINESERVER=$(dirname "$WINE")/wineserver

own_prefix=""
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d "${TMPDIR:-/tmp}/qwisp-wine.XXXXXX")
  export WINEPREFIX="$own_prefix"
fi
# wine's error channel stays on: its lines are kept apart from the program's output (below) and
# shown when a run fails, as they are often the only word on why.
export WINEDEBUG=${QWISP_WINEDEBUG:-fixme-all} LANG=C.UTF-8 LC_ALL=C.UTF-8
# Headless unless the caller runs an X server for programs that open windows (wine makes no
# top-level window without one).
if [ "${QWISP_WINE_KEEP_DISPLAY:-}" != 1 ]; then export DISPLAY=; fi
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

wine_log=$(mktemp "${TMPDIR:-/tmp}/qwisp-wine-log.XXXXXX")
cleanup() {
  rm -f "$wine_log" "${wine_err:-}"
  if [ -n "$own_prefix" ]; then
    WINEPREFIX="$own_prefix" "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$own_prefix" "$own_prefix.lock"
  fi
}
trap cleanup EXIT

# Says why a run failed: the code and what wine itself said, never an empty failure.
report() { # what, exit code
  {
    echo "wine-run.sh: $1 ended with exit code $2$(describe "$2") (prefix $WINEPREFIX)"
    if [ -s "$wine_log" ]; then
      echo "wine-run.sh: wine's own messages (last 60 lines):"
      tail -n 60 "$wine_log"
    else
      echo "wine-run.sh: wine printed no message of its own"
    fi
  } >&2
}
describe() {
  if [ "$1" -gt 128 ] && [ "$1" -le 192 ]; then
    echo ", killed by signal $(kill -l "$(($1 - 128))" 2>/dev/null || echo $(($1 - 128)))"
  elif [ "$1" = 53 ]; then
    # wine passes on the low byte of the status a program ends with.
    echo " (the low byte of STATUS_DLL_NOT_FOUND: a DLL it needs did not load)"
  fi
}

# A prefix is used only once wineboot has finished with it and its wine server has written the
# registry out and exited: the marker is written after both, and looked for under the lock, so
# runs that share a prefix (the build's tools and tests) wait for a set-up under way. The
# registry files are no sign of readiness: the server saves them while wineboot still runs.
ready_marker="$WINEPREFIX/.qwisp-prefix-ready"
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$ready_marker" ]; then
  # Its start-up notes stay out of the program's output; shown only if the set-up fails.
  "$WINE" wineboot --init >"$wine_log" 2>&1 9>&-
  boot_rc=$?
  "$WINESERVER" -w 9>&-
  if [ "$boot_rc" != 0 ]; then
    report "wineboot --init" "$boot_rc"
    exit 125
  fi
  touch "$ready_marker"
  : >"$wine_log"
fi
exec 9>&-

# The program's standard error is relayed as it comes, through a file rather than a pipe: the
# wine services a program starts keep its standard error for as long as the wine server runs,
# and a pipe would not end before they do. wine's debug lines (pid:err:channel:...) go to the log
# only, its plain notes ("wine: ...") to both, as the report repeats them.
wine_err=$(mktemp "${TMPDIR:-/tmp}/qwisp-wine-err.XXXXXX")
"$WINE" "$@" 2>"$wine_err" <&0 &
wine_pid=$!
tail -n +1 -s 0.2 -f --pid="$wine_pid" "$wine_err" |
  awk -v logf="$wine_log" '
    /^[0-9a-f]+:(err|warn|fixme|trace):/ { print >> logf; fflush(logf); next }
    /^wine(server)?:|^wine client error/ { print >> logf; fflush(logf) }
    { print > "/dev/stderr"; fflush("/dev/stderr") }' &
relay_pid=$!
# A stop (ctest's time limit, Ctrl-C) is passed on, and the report still says what wine said.
trap 'kill -TERM "$wine_pid" 2>/dev/null' INT TERM
wait "$wine_pid"
rc=$?
if kill -0 "$wine_pid" 2>/dev/null; then
  wait "$wine_pid"
  rc=$?
fi
wait "$relay_pid"
if [ "$rc" != 0 ]; then report "$(basename "${1:-wine}")${2:+ ${*:2}}" "$rc"; fi
exit "$rc"
