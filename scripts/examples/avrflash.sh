# A firmware image: identification at byte 87, format 2 at byte 129, version 1.4 at 130-131
yes 'IR firmware filler' | head -c 2048 > fw.bin
printf 'OX AVR RLE\000' | dd of=fw.bin bs=1 seek=87 conv=notrunc 2>/dev/null
printf '\002\004\001' | dd of=fw.bin bs=1 seek=129 conv=notrunc 2>/dev/null
hwsim --state hw init                     # a box: GPIO, AVR, IR receiver, ...
hwsim --state hw -- avrflash fw.bin
hwsim --state hw show avr | grep firmware # the version now in the AVR
cmp -n 2048 fw.bin hw/avr/flash.bin       # memories are plain image files (the flash is larger)
