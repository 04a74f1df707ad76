#!/bin/sh
# The MIPS VM's kit, unpacked once into build/mipsel-vm/kit: Debian's mipsel kernel for the Malta
# board and a static busybox (scripts/mipsel-vm.sh's test runner and scripts/mipsel-vm-box.sh's
# box both boot it). Prints the kernel's module folder.
set -e
cd "$(dirname "$0")/.."
kit="$(pwd)/build/mipsel-vm/kit"
if [ ! -f "$kit/.complete" ]; then
  rm -rf "$kit"
  mkdir -p "$kit/debs"
  chmod 755 "$kit/debs"
  kernel=$(apt-cache depends linux-image-4kc-malta:mipsel 2>/dev/null |
           sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
  [ -n "$kernel" ] || { echo "mipsel-vm: no linux-image-4kc-malta:mipsel in apt's lists" >&2; exit 1; }
  (cd "$kit/debs" && apt-get download -qq "$kernel:mipsel" busybox-static:mipsel) >&2
  for d in "$kit"/debs/*.deb; do
    dpkg -x "$d" "$kit/root"
  done
  rm -rf "$kit/debs"
  touch "$kit/.complete"
fi
ls -d "$kit"/root/lib/modules/*/kernel | head -n 1
