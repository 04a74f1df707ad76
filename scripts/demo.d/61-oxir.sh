# demo: liboxir delivers the IR samples fed into the simulated AVR receiver as frames
set -e
hw() { "$VELA_BIN/hwsim" --state "$PWD/hw" "$@"; }
hw init
# A reader through liboxir: sets the sample rate, then waits in select and prints what ir_read
# hands out.
# hwsim itself, not the shell function, so that $! is the reader's own pid (hwsim execs it).
"$VELA_BIN/hwsim" --state "$PWD/hw" -- "$VELA_BIN/oxirdump" "$VELA_ROOT/dev/i2c-1" 10 > dump.txt 2>&1 &
reader=$!
trap 'kill $reader 2>/dev/null || true' EXIT
i=0
until grep -q '^rate' dump.txt 2>/dev/null || [ $i -ge 50 ]; do sleep 0.1; i=$((i + 1)); done
echo "--- fed: junk, a frame with a bad checksum, a good frame of 3 samples"
hw feed-ir raw:00:13 badframe:0a:8b frame:11:91:22
sleep 0.5
echo "--- fed: a frame of 7 samples split across two reads"
hw feed-ir raw:86:07:05:85:05 cut
sleep 0.5
hw feed-ir raw:85:05:85:05:$(printf '%02x' $(( (0x86 + 7 + 0x05 + 0x85 + 0x05 + 0x85 + 0x05 + 0x85 + 0x05) % 256 )))
wait $reader
trap - EXIT
cat dump.txt
hw show ir | grep -E "period|mode|own|reads"
