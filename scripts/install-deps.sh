#!/bin/sh
# Installs the Debian packages the box's build, tests and demo need, or the packages named as
# arguments (the scripts for the box's processor name their own). Idempotent: packages already
# present are not touched and nothing is printed for them.
set -e
# linux-libc-dev-mipsel-cross: the box's (MIPS) kernel errno numbers, which the kernel layer's
# tests compare with its own. i2c-tools, fbset, mtd-utils: the field's tools, run against the
# simulated hardware by the tests.
if [ $# -gt 0 ]; then
  PACKAGES="$*"
else
  PACKAGES="cmake ninja-build g++ gcc pkg-config clang libclang-rt-14-dev linux-libc-dev-mipsel-cross
  libexpat1-dev libssl-dev libinih-dev
  libgtest-dev libgmock-dev libgmp-dev libpng-dev
  iproute2 util-linux python3 python3-mypy lighttpd nodejs chromium chromium-driver
  i2c-tools fbset mtd-utils"
fi
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "installing:$missing" >&2
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
