#!/bin/sh
# The box's own processor: installs Debian's MIPS32 little-endian cross compiler and qemu-user,
# prepares the target sysroot, builds the whole box for mipsel and runs the unit and component
# tests that need no network namespace under qemu-mipsel.
set -e
cd "$(dirname "$0")/.."
missing=""
# linux-libc-dev-mipsel-cross: the MIPS kernel's errno.h, which the kernel layer's tests read.
for p in g++-mipsel-linux-gnu linux-libc-dev-mipsel-cross qemu-user; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing:$missing" >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
scripts/mipsel-sysroot.sh
cmake --preset mipsel >/dev/null
cmake --build --preset mipsel
ctest --preset mipsel "$@"
