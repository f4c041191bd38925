#!/usr/bin/env bash
# scripts/wine-run.sh against a stand-in wine (QWISP_WINE): when a shared prefix counts as ready,
# and what a failed run says. Usage: wine_run_test.sh <path of wine-run.sh>
set -uo pipefail
RUN=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qwisp-wine-run-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# The stand-in: "wineboot --init" saves the registry first, as wine's server does while a slow
# boot still runs, and the boot counts as finished once "wineserver -w" has returned. A program
# says whether it ran in a finished prefix, then does what STANDIN_DO says.
mkdir -p "$work/bin"
cat >"$work/bin/wine64" <<'EOF'
#!/usr/bin/env bash
if [ "$1" = wineboot ]; then
  mkdir -p "$WINEPREFIX"; touch "$WINEPREFIX/system.reg"; echo booting >>"$WINEPREFIX/boots"
  [ -z "${STANDIN_BOOT_FAILS:-}" ] || { echo "wine: could not load kernel32.dll, status c0000135" >&2; exit 1; }
  exit 0
fi
if [ -f "$WINEPREFIX/server-done" ]; then echo "ran in a finished prefix"; else echo "ran in an unfinished prefix"; fi
case "${STANDIN_DO:-}" in
  loader) echo "0024:err:module:import_dll Library WS2_32.dll not found" >&2; exit 53 ;;
  crash) echo "own message" >&2; kill -KILL $$ ;;
  fail) echo "0024:err:ole:noise of a run that works" >&2; echo "[  FAILED  ] one test"; exit 1 ;;
  service)
    # As wine's services do: started by the program, they keep its standard error.
    (timeout 20 sh -c 'while [ ! -f "$WINEPREFIX/release" ]; do sleep 0.1; done' ||
      touch "$WINEPREFIX/gave-up") >/dev/null &
    echo "program's own error line" >&2; exit 0 ;;
  *) echo "0024:err:ole:noise of a run that works" >&2; echo "program's own error line" >&2; exit 0 ;;
esac
EOF
cat >"$work/bin/wineserver" <<'EOF'
#!/usr/bin/env bash
[ "$1" = -w ] && [ -f "$WINEPREFIX/boots" ] && touch "$WINEPREFIX/server-done"
exit 0
EOF
chmod +x "$work/bin/wine64" "$work/bin/wineserver"

run() { # prefix, stand-in behaviour; sets out, err, rc
  out=$(WINEPREFIX=$1 STANDIN_DO=$2 QWISP_WINE="$work/bin/wine64" "$RUN" "$work/program.exe" \
    2>"$work/err")
  rc=$?
  err=$(cat "$work/err")
}
expect() { # description, haystack, needle
  case "$2" in *"$3"*) ;; *) fail "$1: expected [$3] in [$2]" ;; esac
}
expect_not() {
  case "$2" in *"$3"*) fail "$1: unexpected [$3] in [$2]" ;; esac
}

# A prefix whose registry is saved but whose boot never finished (the server writes system.reg
# on its own schedule while wineboot runs) is set up before the program runs in it.
p="$work/half-booted"
mkdir -p "$p" && touch "$p/system.reg"
run "$p" ok
expect "half-booted prefix" "$out" "ran in a finished prefix"
[ "$rc" = 0 ] || fail "half-booted prefix: exit code $rc"

# A fresh prefix is set up once; the next run reuses it.
p="$work/fresh"
run "$p" ok
run "$p" ok
expect "fresh prefix" "$out" "ran in a finished prefix"
[ "$(wc -l <"$p/boots")" = 1 ] || fail "fresh prefix: booted $(wc -l <"$p/boots") times"

# Failures: each says its exit code and what wine said; a run that works shows the program's own
# error output and none of wine's.
p="$work/fresh"
while IFS='|' read -r behaviour want_rc want1 want2; do
  run "$p" "$behaviour"
  [ "$rc" = "$want_rc" ] || fail "$behaviour: exit code $rc, expected $want_rc"
  expect "$behaviour" "$err" "$want1"
  expect "$behaviour" "$err" "$want2"
done <<'EOF'
loader|53|ended with exit code 53|0024:err:module:import_dll Library WS2_32.dll not found
crash|137|exit code 137, killed by signal KILL|own message
fail|1|ended with exit code 1|0024:err:ole:noise of a run that works
ok|0|program's own error line|program's own error line
EOF
run "$p" ok
expect_not "a run that works" "$err" "err:ole"
expect_not "a run that works" "$err" "wine-run.sh"

# A service the program left running keeps its standard error open; the run still ends with the
# program, as ctest sees it (output read to its end), with the program's error output relayed.
p="$work/fresh"
both=$(WINEPREFIX=$p STANDIN_DO=service QWISP_WINE="$work/bin/wine64" "$RUN" "$work/program.exe" 2>&1)
touch "$p/release"
[ ! -f "$p/gave-up" ] || fail "service left running: the run's output ended only with the service"
expect "service left running" "$both" "program's own error line"

# A set-up that fails says so, with wine's words, and the program is not run in that prefix.
p="$work/broken"
out=$(WINEPREFIX=$p STANDIN_BOOT_FAILS=1 QWISP_WINE="$work/bin/wine64" "$RUN" "$work/program.exe" \
  2>"$work/err")
rc=$?
err=$(cat "$work/err")
[ "$rc" != 0 ] || fail "failed set-up: exit code 0"
expect "failed set-up" "$err" "wineboot --init ended with exit code 1"
expect "failed set-up" "$err" "could not load kernel32.dll"
expect_not "failed set-up" "$out" "ran in"

if [ "$failures" != 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all wine-run.sh cases passed"
