# demo: pnxctl sets up PAL composite video on the simulated PNX8510 and reads the registers back
set -e
# The encoder sits on the simulated I2C bus /dev/i2c-0 of a machine in this folder; its four
# register banks are the files hw/pnx8510/v1, v2, a1, a2 and every bus transfer is logged.
hwsim() { "$VELA_BIN/hwsim" --state "$PWD/hw" "$@"; }
hwsim init
hwsim -- "$VELA_BIN/pnxctl" -t
hwsim ctl pnx8510 log clear
hwsim -- "$VELA_BIN/pnxctl" -s pal -o composite -v 16x9
log=hw/pnx8510/transfers.log
echo "pnxctl -s pal -o composite -v 16x9: $(wc -l < "$log") transfers (the first 4 find the chip);"
echo "the set-up's first and last, as address, bank, read or write, register, value:"
sed -n '5,8p' "$log" | cut -d' ' -f2-7
echo "  ..."
tail -n 4 "$log" | cut -d' ' -f2-7
echo "read back:"
hwsim -- "$VELA_BIN/pnxctl" -a v1 | sed -n '10,12p'
od -A x -t x1 -j 0x28 -N 2 hw/pnx8510/v1 | sed 's/^/bank file v1 at /' | head -1
