#!/bin/sh
# Boots the MIPS32 little-endian Malta VM once that scripts/mipsel-vm.sh has prepared (kernel kit
# and initramfs in build/mipsel-vm): the guest runs RUN/tests.sh and powers off. The machine: one
# CPU (two stall the guest), 256 MB, no network card and no VGA (their option ROMs are not packaged
# with the emulator), CPU 24Kc without FPU as the box's Au1550; the repository and RUN shared over
# 9p (9p2000.u: under 9p2000.L the guest cannot run programs from the share).
# Usage: scripts/mipsel-vm-boot.sh RUN CONSOLE SECONDS   (the serial console goes to CONSOLE)
cd "$(dirname "$0")/.."
root=$(pwd)
run=$1 console=$2 seconds=$3
vm="$root/build/mipsel-vm"
vmlinuz=$(ls "$vm"/kit/root/boot/vmlinuz-* | head -n 1)
# The guest's console is the serial port; nothing is read from the terminal. A guest that does
# not power off in time is ended; the console tells what ran.
timeout "$seconds" qemu-system-mipsel -M malta -cpu 24Kc -smp 1 -m 256 \
  -nodefaults -vga none -nic none -display none -no-reboot -serial stdio \
  -kernel "$vmlinuz" -initrd "$vm/initrd.gz" \
  -append "console=ttyS0 quiet VELA_SHARE=$root VELA_SYSROOT=$root/build/mipsel-sysroot VELA_RUN=$run" \
  -virtfs "local,path=$root,mount_tag=vela,security_model=none,multidevs=remap" \
  -virtfs "local,path=$run,mount_tag=velarun,security_model=none,multidevs=remap" \
  < /dev/null > "$console" 2>&1 || true
