#!/usr/bin/env bash
# Runs one Windows program under wine, headless, in a throw-away prefix unless WINEPREFIX is set;
# exits with the program's exit code. Used as the cross build's test emulator.
set -uo pipefail
WINE=/usr/lib/wine/wine64
if [ ! -x "$WINE" ]; then WINE=$(command -v wine64 || command -v wine); fi

own_prefix=""
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d "${TMPDIR:-/tmp}/qwisp-wine.XXXXXX")
  export WINEPREFIX="$own_prefix"
fi
export WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
# Headless unless the caller runs an X server for programs that open windows (wine makes no
# top-level window without one).
if [ "${QWISP_WINE_KEEP_DISPLAY:-}" != 1 ]; then export DISPLAY=; fi
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # A new prefix is set up first, so its start-up notes stay out of the program's output; runs
  # that share a prefix (the build's tools and tests) set it up once.
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$WINE" wineboot --init >/dev/null 2>&1
      "$(dirname "$WINE")/wineserver" -w 2>/dev/null
    fi
  ) 9>"$WINEPREFIX.lock"
fi
"$WINE" "$@"
rc=$?
if [ -n "$own_prefix" ]; then
  WINEPREFIX="$own_prefix" "$(dirname "$WINE")/wineserver" -k 2>/dev/null || true
  rm -rf "$own_prefix"
fi
exit $rc
