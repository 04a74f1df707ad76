#!/bin/sh
# Boots the MIPS32 little-endian Malta VM once that scripts/mipsel-vm.sh has prepared (kernel kit
# and initramfs in build/mipsel-vm): the guest runs RUN/tests.sh and powers off. The machine: one
# CPU (two stall the guest), 256 MB, no network card and no VGA (their option ROMs are not packaged
# with the emulator), CPU 24Kc without FPU as the box's Au1550; the repository and RUN shared over
# 9p (9p2000.u: under 9p2000.L the guest cannot run programs from the share), each on an
# interrupt line of its own.
# Why each share has its own line: the Malta's PCI interrupts reach the CPU through the PIIX4's
# 8259 pair, which nothing here sets to level triggering (QEMU's boot stub does not program the
# ELCR as the board's firmware would, nor does Linux's Malta code), so every PCI line is
# edge-triggered. Placed by default (slots 18 and 19, pins routed to PIRQA and PIRQB) both 9p
# devices land on IRQ 10. A virtio device holds its line high until the guest reads its ISR; when
# one device raises the shared line while the other still holds it, there is no edge, the 8259
# latches nothing, neither ISR is ever read and the line stays high for good: both shares stop
# answering (QEMU idle, every request done, isr=1 on both devices, the 8259's IRR clear). Under
# many concurrent 9p requests this struck about one run in three. Slot 18 (PIRQA, IRQ 10) and slot
# 20 (PIRQC, IRQ 11) give each device a line of its own, which a lone virtio device cannot lose:
# it lowers its line when the guest reads its ISR, before the guest looks at its queue, so a later
# reply raises a new edge. The init refuses to run tests when two virtio devices share a line.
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
  -fsdev "local,id=vela,path=$root,security_model=none,multidevs=remap" \
  -device "virtio-9p-pci,fsdev=vela,mount_tag=vela,addr=0x12" \
  -fsdev "local,id=velarun,path=$run,security_model=none,multidevs=remap" \
  -device "virtio-9p-pci,fsdev=velarun,mount_tag=velarun,addr=0x14" \
  < /dev/null > "$console" 2>&1 || true
