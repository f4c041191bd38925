#!/bin/sh
# Runs a command in namespaces of its own: a network holding only a loopback interface (the fixed
# port 8765 and abstract sockets such as X displays are its alone) and a process list holding only
# its own processes, which all end with it. The command keeps the caller's user and group ids.
# Where the machine allows no unprivileged namespaces, it runs the command as it is.
#
#   scripts/isolated.sh <command> [args...]
#   scripts/isolated.sh --available    exit status 0 when the command would run isolated
available() {
  command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
    unshare -rnpf --mount-proc sh -c 'ip link set lo up && mount -t tmpfs tmpfs /tmp' >/dev/null 2>&1
}

if [ "${1-}" = "--available" ]; then
  available
  exit
fi
if ! available; then
  exec "$@"
fi
# Root of the new user namespace only long enough to bring loopback up and give X servers a
# socket folder of their own (their display numbers may repeat others'), and a folder of their own
# for the keymap each compiles at start, which is named after the display number alone; the
# command then runs as the caller in a nested one. The shell stays the namespace's first process: it reaps orphans and
# hands back the command's exit status.
mkdir -p /tmp/.X11-unix 2>/dev/null || true
exec unshare -rnpf --mount-proc --kill-child sh -c '
  uid=$1 gid=$2; shift 2
  ip link set lo up || exit 125
  mount -t tmpfs -o mode=1777 qwisp-x11 /tmp/.X11-unix || exit 125
  if [ -d /var/lib/xkb ]; then mount -t tmpfs -o mode=1777 qwisp-xkb /var/lib/xkb || exit 125; fi
  unshare --map-user="$uid" --map-group="$gid" -- "$@"' qwisp-isolated "$(id -u)" "$(id -g)" "$@"
