#!/bin/sh
# Prepares the target sysroot for the box's MIPS32 little-endian build: Debian's own mipsel
# packages of every library the box links against (and their run-time dependencies, so that the
# programs also run under qemu-mipsel), downloaded with apt-get and unpacked with dpkg -x.
# Usage: scripts/mipsel-sysroot.sh [DIR]   (default build/mipsel-sysroot)
set -e
cd "$(dirname "$0")/.."
dest="${1:-build/mipsel-sysroot}"
stamp="$dest/.complete"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  $SUDO dpkg --add-architecture mipsel
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi
if ! apt-cache show libc6:mipsel >/dev/null 2>&1; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi
ROOTS="libc6-dev:mipsel libstdc++6:mipsel libatomic1:mipsel libexpat1-dev:mipsel libssl-dev:mipsel
libinih-dev:mipsel libgtest-dev:mipsel libgmock-dev:mipsel
libpng-dev:mipsel
libpcre2-8-0:mipsel libxxhash0:mipsel libcrypt1:mipsel libnettle8:mipsel"
# lighttpd's libraries (pcre2, xxhash, crypt, nettle): the box's web server runs in the MIPS VM.
# A sysroot is made again when the list of its roots changed (the stamp holds the list it was made
# from), so a tree that needs a new library never builds or runs against an old sysroot.
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(echo $ROOTS)" ] && exit 0
# Every package the roots need, without recommendations; virtual names (<...>) are skipped.
# shellcheck disable=SC2086
pkgs=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
         --no-replaces --no-enhances $ROOTS 2>/dev/null | grep -v '^ ' | grep ':mipsel$' | sort -u)
debs=$(mktemp -d)
chmod 755 "$debs"
trap 'rm -rf "$debs"' EXIT
# shellcheck disable=SC2086
(cd "$debs" && apt-get download -qq $pkgs)
rm -rf "$dest"
mkdir -p "$dest"
for d in "$debs"/*.deb; do
  dpkg -x "$d" "$dest"
done
# Debian's library links are absolute; inside a sysroot they must point into it.
find "$dest" -type l | while read -r l; do
  t=$(readlink "$l")
  case "$t" in
    /*) ln -sf "$(realpath -m --relative-to="$(dirname "$l")" "$dest$t")" "$l" ;;
  esac
done
echo $ROOTS > "$stamp"
echo "sysroot ready in $dest ($(echo $pkgs | wc -w) packages)" >&2
