#!/bin/sh
# The VelaOne box in the MIPS VM: what `box.sh up --target mipsel-vm` (sim/box/vmbox.py) needs of
# the machine.
#   scripts/mipsel-vm-box.sh prepare        the packages, the sysroot, the mipsel build, the VM's
#                                           kit (scripts/mipsel-vm-kit.sh), lighttpd for mipsel and
#                                           the box's initramfs (init: scripts/mipsel-vm-box-init.sh)
#   scripts/mipsel-vm-box.sh boot STATE PORT    runs the VM (exec: the caller's pid is the VM's)
# The machine is the test runner's (scripts/mipsel-vm-boot.sh explains each choice): Malta, one
# 24Kc CPU without FPU, 256 MB, each 9p device on an interrupt line of its own (the repository
# read-only, the state folder read-write), plus one virtio network card on user networking with
# restrict=on: the guest reaches nothing, and the host reaches the guest's control server only
# through the forwarded port on 127.0.0.1.
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
vm="$root/build/mipsel-vm"
case "${1:-}" in
  prepare)
    scripts/install-deps.sh g++-mipsel-linux-gnu linux-libc-dev-mipsel-cross qemu-user qemu-system-mips \
      cpio python3 cmake ninja-build
    scripts/mipsel-sysroot.sh
    # The build brought up to date every time (nothing to do takes a moment): a tree built in
    # part, or before a change of the sources, would install a box that is not the sources'.
    [ -f build/mipsel/build.ninja ] || cmake --preset mipsel > /dev/null
    cmake --build --preset mipsel
    mods=$(scripts/mipsel-vm-kit.sh)
    # lighttpd, the box's web server, from Debian's mipsel package (its libraries are in the sysroot).
    boxkit="$vm/boxkit"
    if [ ! -f "$boxkit/.complete" ]; then
      rm -rf "$boxkit"
      mkdir -p "$boxkit/debs"
      chmod 755 "$boxkit/debs"
      (cd "$boxkit/debs" && apt-get download -qq lighttpd:mipsel) >&2
      dpkg -x "$boxkit"/debs/lighttpd_*.deb "$boxkit"
      rm -rf "$boxkit/debs"
      touch "$boxkit/.complete"
    fi
    ird="$vm/box-initramfs"
    rm -rf "$ird"
    mkdir -p "$ird/bin" "$ird/modules"
    cp "$vm/kit/root/bin/busybox" "$ird/bin/"
    for m in drivers/virtio/virtio drivers/virtio/virtio_ring drivers/virtio/virtio_pci_modern_dev \
             drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci fs/netfs/netfs \
             fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p net/core/failover \
             drivers/net/net_failover drivers/net/virtio_net; do
      cp "$mods/$m.ko" "$ird/modules/"
    done
    cp scripts/mipsel-vm-box-init.sh "$ird/init"
    chmod 755 "$ird/init"
    (cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1 > "$vm/box-initrd.gz.tmp")
    mv "$vm/box-initrd.gz.tmp" "$vm/box-initrd.gz"
    ;;
  boot)
    state=$2 port=$3
    vmlinuz=$(ls "$vm"/kit/root/boot/vmlinuz-* | head -n 1)
    # An empty romfile: the card's option ROM is not packaged with the emulator, and Malta's
    # firmware stub does not use it.
    exec qemu-system-mipsel -M malta -cpu 24Kc -smp 1 -m 256 \
      -nodefaults -vga none -display none -no-reboot -serial stdio \
      -kernel "$vmlinuz" -initrd "$vm/box-initrd.gz" \
      -append "console=ttyS0 quiet VELA_SHARE=$root VELA_SYSROOT=$root/build/mipsel-sysroot VELA_BUILD=$root/build/mipsel VELA_BOX=$state" \
      -fsdev "local,id=vela,path=$root,security_model=none,multidevs=remap,readonly=on" \
      -device "virtio-9p-pci,fsdev=vela,mount_tag=vela,addr=0x12" \
      -fsdev "local,id=velabox,path=$state,security_model=none,multidevs=remap" \
      -device "virtio-9p-pci,fsdev=velabox,mount_tag=velabox,addr=0x14" \
      -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$port-10.0.2.15:8080" \
      -device "virtio-net-pci,netdev=net0,romfile=,addr=0x13" \
      < /dev/null
    ;;
  *)
    echo "usage: scripts/mipsel-vm-box.sh prepare | boot STATE PORT" >&2
    exit 2
    ;;
esac
