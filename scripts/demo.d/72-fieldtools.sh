# demo: a field engineer's own tools (i2c-tools, mtd-utils, fbset) unchanged on the simulated box
set -e
PATH=$PATH:/usr/sbin:/sbin
hwsim() { "$VELA_BIN/hwsim" --state "$PWD/hw" "$@"; }
hwsim init
echo "--- i2cdetect -y 0: the video encoder's banks at 7-bit 0x67 0x6f 0x77 (8-bit 0xce 0xde 0xee)"
hwsim -- i2cdetect -y 0 | sed -n '1p;8,9p' | sed 's/ *$//'
echo "--- i2cset -y 0 0x67 0x28 0x25, read back by i2cget and in the bank file v1"
hwsim -- i2cset -y 0 0x67 0x28 0x25
echo "  i2cget: $(hwsim -- i2cget -y 0 0x67 0x28)   hw/pnx8510/v1 at 0x28: $(od -An -tx1 -j 0x28 -N 1 hw/pnx8510/v1)"
echo "--- mtd_debug info /dev/mtd2, a write, flash_erase of its block"
hwsim -- mtd_debug info /dev/mtd2 | sed -n '3,4p'
printf factory > data.bin
hwsim -- mtd_debug write /dev/mtd2 0x2000 7 data.bin
echo "  hw/mtd2/flash.img at 0x2000:$(od -An -c -j 0x2000 -N 7 hw/mtd2/flash.img)"
hwsim -- flash_erase -q /dev/mtd2 0x2000 1
echo "  after flash_erase:$(od -An -tx1 -j 0x2000 -N 7 hw/mtd2/flash.img)"
echo "--- fbset -i: the screen /dev/fb0"
hwsim -- fbset -i | sed -n '2,3p'
echo "--- a bus the box has not: i2cget -y 3 0x10"
hwsim -- i2cget -y 3 0x10 2>&1 | sed 's/^/  /' || true
