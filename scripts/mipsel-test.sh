#!/bin/sh
# The box's own processor: installs Debian's MIPS32 little-endian cross compiler and qemu-user,
# prepares the target sysroot, builds the whole box for mipsel and runs the unit and component
# tests that need no network namespace under qemu-mipsel.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh g++-mipsel-linux-gnu linux-libc-dev-mipsel-cross qemu-user
scripts/mipsel-sysroot.sh
cmake --preset mipsel >/dev/null
cmake --build --preset mipsel
ctest --preset mipsel "$@"
