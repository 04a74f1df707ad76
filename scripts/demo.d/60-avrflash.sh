# demo: avrflash updates the AVR of a simulated box over SPI, then skips the same version
set -e
hw() { "$VELA_BIN/hwsim" --state "$PWD/hw" "$@"; }
hw init
# A firmware image made here: filler, identification text at byte 87, format 2 at byte 129,
# version 1.4 at bytes 130 (minor) and 131 (major).
yes 'IR firmware filler' | head -c 2048 > fw.bin
printf 'OX AVR RLE\000' | dd of=fw.bin bs=1 seek=87 conv=notrunc 2>/dev/null
printf '\002\004\001' | dd of=fw.bin bs=1 seek=129 conv=notrunc 2>/dev/null
echo "--- the simulated AVR before"
hw show avr
echo "--- hwsim -- avrflash fw.bin"
hw -- "$VELA_BIN/avrflash" fw.bin
cmp -n 2048 fw.bin hw/avr/flash.bin && echo "the AVR's flash (hw/avr/flash.bin) holds the image"
hw show avr | grep -E "fuse|firmware"
echo "--- the AVR's reset line (GPIO bank 1 line 15): held, pulsed, released"
grep ' bank1 15 ' hw/gpio/lines.log | sed 's/^/    /'
echo "--- the same image again"
hw -- "$VELA_BIN/avrflash" fw.bin
echo "--- an AVR that never grants programming (fault no-permit)"
hw fault avr no-permit
hw -- "$VELA_BIN/avrflash" fw.bin 2>&1 || echo "exit status $?"
