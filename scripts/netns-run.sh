#!/bin/sh
# Runs a command inside a private network namespace: loopback up and the multicast range
# 224.0.0.0/4 routed on it, so multicast and datagram traffic never leaves this namespace.
# Works as root and, through a user namespace (--map-root-user), as a normal user.
set -e
if [ "$1" = "--inside" ]; then
  shift
  ip link set lo up
  ip route add 224.0.0.0/4 dev lo
  exec "$@"
fi
if [ $# -eq 0 ]; then
  echo "usage: netns-run.sh command [argument...]" >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- "$0" --inside "$@"
fi
exec unshare --net --map-root-user -- "$0" --inside "$@"
