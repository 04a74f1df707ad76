# The field's tools, unchanged, on the simulated box (they live in sbin)
export PATH=$PATH:/usr/sbin:/sbin VELA_ROOT=$PWD/box
hwsim --state hw init
hwsim --state hw show pnx8510 | sed -n 2p            # the encoder's banks: 8-bit/7-bit addresses
hwsim --state hw -- i2cdetect -l                      # the box's buses
hwsim --state hw -- i2cdetect -y 0 | sed 's/ *$//'    # v1 v2 a1 answer (a2 at 0x7f: add -a)
hwsim --state hw -- i2cset -y 0 0x67 0x28 0x25        # bank v1 (8-bit 0xce), register 0x28
hwsim --state hw -- i2cget -y 0 0x67 0x28
hwsim --state hw -- i2cdump -y -r 0x20-0x2f 0 0x67 b
hwsim --state hw -- fbset -i | sed -n 2,3p
hwsim --state hw -- mtd_debug info /dev/mtd2 | head -4
printf factory > data.bin
hwsim --state hw -- mtd_debug write /dev/mtd2 0x2000 7 data.bin
od -An -c -j 0x2000 -N 7 hw/mtd2/flash.img
hwsim --state hw -- flash_erase -q /dev/mtd2 0x2000 1  # erase block 1 (8 KiB)
od -An -tx1 -j 0x2000 -N 7 hw/mtd2/flash.img
hwsim --state hw -- i2cget -y 3 0x10 || echo "exit status $?"   # the box has no bus 3
