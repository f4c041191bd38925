#!/bin/sh
# Side-by-side namespaces (scripts/isolated.sh) each start X servers again and again, as parallel
# black-box tests do; every start must succeed. Their display numbers repeat, so whatever an X
# server keeps per display number outside its socket folder must be the namespace's own.
isolated=$1
one() {
  d=$(mktemp -d)
  i=0
  while [ $i -lt 8 ]; do
    Xvfb -displayfd 3 -nolisten tcp 3>"$d/fd" >/dev/null 2>"$d/err" &
    pid=$!
    # Up to 20 s for the display number, which the server writes once it is ready.
    n=0
    while [ ! -s "$d/fd" ] && kill -0 $pid 2>/dev/null && [ $n -lt 400 ]; do
      sleep 0.05
      n=$((n + 1))
    done
    if [ ! -s "$d/fd" ]; then
      echo "an X server did not start: $(grep -v '^$' "$d/err" | head -3 | tr '\n' ' ')"
      kill $pid 2>/dev/null
      rm -rf "$d"
      return 1
    fi
    kill $pid
    wait $pid 2>/dev/null
    : >"$d/fd"
    i=$((i + 1))
  done
  rm -rf "$d"
}
if [ "${2-}" = --one ]; then
  one
  exit
fi
pids=""
for k in 1 2 3 4 5 6 7 8; do
  sh "$isolated" sh "$0" "$isolated" --one &
  pids="$pids $!"
done
rc=0
for p in $pids; do
  wait $p || rc=1
done
exit $rc
