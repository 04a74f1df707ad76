#!/bin/sh
# The box's processor as a whole system: boots a MIPS32 little-endian Malta VM (Debian's
# qemu-system-mipsel, Debian's 4kc-malta kernel, a static busybox as init) with the mipsel build
# tree and sysroot shared over 9p (what it executes comes from a copy of its own in the initramfs,
# mounted over its place in the share: scripts/mipsel-vm-image.py), runs the chosen test programs
# of the mipsel build inside it under the real MIPS kernel, and prints per program: result, time,
# the kernel's unaligned-access fix-ups (must be 0) and its floating-point emulations (the CPU
# model has no FPU, as the box's Au1550 has none, so every FP instruction of the hard-float
# userland traps into the kernel).
#
# Usage: scripts/mipsel-vm.sh [ctest regex]
#   no regex: what user-mode emulation cannot run (the programs the mipsel test preset excludes,
#             and the death tests of the others); a regex: the matching programs in full.
# Environment: VELA_VM_TIMEOUT  seconds for the whole VM run (default 3600). Each program has a
#   limit of its own inside it (scripts/mipsel-vm-plan.py); one that passes it is killed by the
#   init's watchdog and reported as HUNG with what its threads and children were waiting on.
# The machine: one CPU (two stall the guest), 256 MB, no network card and no VGA (their option
# ROMs are not packaged with the emulator), 9p protocol 9p2000.u (under 9p2000.L the guest
# cannot run programs from the share), the two 9p devices on interrupt lines of their own: the
# Malta's PCI lines are edge-triggered, and on a shared one an interrupt was lost now and then,
# after which neither share answered and the program that ran hung (scripts/mipsel-vm-boot.sh).
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh g++-mipsel-linux-gnu linux-libc-dev-mipsel-cross qemu-user qemu-system-mips cpio python3
scripts/mipsel-sysroot.sh
cmake --preset mipsel >/dev/null
cmake --build --preset mipsel

vm="$root/build/mipsel-vm"
kit="$vm/kit"
# Debian's mipsel kernel for the Malta board and a static busybox, unpacked once.
mods=$(scripts/mipsel-vm-kit.sh)

run="$vm/run"
rm -rf "$run"
mkdir -p "$run"
echo "mipsel-vm: programs to run in the VM:" >&2
python3 scripts/mipsel-vm-plan.py --vm-seconds "${VELA_VM_TIMEOUT:-3600}" --programs "$vm/programs" \
    build/mipsel CMakePresets.json "$run/tests.sh" "$@" |
  sed 's/^/  /' >&2
# The initramfs: busybox, the 9p and virtio-pci modules, the init script, and the image: the
# programs and libraries the guest executes, its own copy, which its init mounts over their places
# in the share (scripts/mipsel-vm-image.py says why).
ird="$vm/initramfs"
rm -rf "$ird"
mkdir -p "$ird/bin" "$ird/modules"
cp "$kit/root/bin/busybox" "$ird/bin/"
for m in drivers/virtio/virtio drivers/virtio/virtio_ring drivers/virtio/virtio_pci_modern_dev \
         drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci fs/netfs/netfs \
         fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p; do
  cp "$mods/$m.ko" "$ird/modules/"
done
image=$(python3 scripts/mipsel-vm-image.py mipsel-linux-gnu-strip "$ird/image" build/mipsel \
          build/mipsel-sysroot "$vm/programs")
echo "mipsel-vm: the guest's own copy of what it executes: $image" >&2
cp scripts/mipsel-vm-init.sh "$ird/init"
chmod 755 "$ird/init"
(cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1 > "$vm/initrd.gz")

console="$vm/console.log"
start=$(date +%s)
scripts/mipsel-vm-boot.sh "$run" "$console" "${VELA_VM_TIMEOUT:-3600}"
end=$(date +%s)
exec python3 scripts/mipsel-vm-report.py "$console" "$run" "$((end - start))"
