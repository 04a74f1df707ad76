# demo: remote-control input: RC5 and RC-MM key presses, a held key and its release, played as IR timings into remoted through the simulated receiver, and a key captured from the receiver as mode2 text
set -e
mkdir -p dev etc lib
ln -s "$VELA_BUILD/lib/remoted" lib/remoted
conf="$VELA_SRC/remote/remoted/conf"
{
  echo "device = /dev/i2c-1"
  echo "samplerate = 19230"
  echo "decoders = rc5 rcmm"
  sed -n '/^\[/,$p' "$conf/ir-rc5.conf"
  echo
  sed -n '/^\[/,$p' "$conf/ir-rcmm.conf"
} > etc/ir.conf
hw() { "$VELA_BIN/hwsim" --state "$PWD/hw" "$@"; }
hw init > /dev/null
"$VELA_BIN/wardend" 2> wardend.log &
wardend=$!
# hwsim itself, not the shell function, so that $! is the daemon's own pid (hwsim execs it).
"$VELA_BIN/hwsim" --state "$PWD/hw" -- "$VELA_BIN/remoted" 2> remoted.log &
remoted=$!
readers=
trap 'kill $readers $remoted $wardend 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for i in $(seq 100); do [ -p dev/gpmdata ] && break; sleep 0.1; done
for f in irremote irkeyb gpmdata; do
  stdbuf -oL od -An -tx1 -w4 -v "dev/$f" > "$f.txt" &
  readers="$readers $!"
done
sleep 0.5
# Prints the records that arrived in a FIFO since the last look.
shown_irremote=0 shown_irkeyb=0 shown_gpmdata=0
records() {
  eval "seen=\$shown_$1"
  total=$(wc -l < "$1.txt")
  tail -n +"$((seen + 1))" "$1.txt" | sed "s|^ |    /dev/$1: |"
  eval "shown_$1=$total"
}
play() { "$VELA_BIN/irencode" "$@" | "$VELA_BIN/irplay"  --state "$PWD/hw"; sleep 0.6; }

echo "--- RC5 key 0x0c pressed once (one frame): a press, and the release by the key-release time-out"
play rc5 --address 0 --command 0x0c --toggle 1
records irremote
echo "--- RC5 key 0x10 held for five frames (114 ms apart): a press record per repeat, one release"
play rc5 --address 0 --command 0x10 --toggle 0 --repeat 5
records irremote
echo "--- RC-MM keyboard key 0x1c: its press frame, then its release frame (12-bit frames, mode 0)"
play rcmm --bits 12 --mode 0 --address 0 --data 0x1c
play rcmm --bits 12 --mode 0 --address 0 --data 0x9c
records irkeyb
echo "--- RC-MM keyboard key 0x57 becomes the first mouse button; a G-mode pointer frame (speed 3, down)"
play rcmm --bits 12 --address 0 --data 0x57
play rcmm --bits 12 --address 0 --data 0xd7
play rcmm --gmode --address 0x0c00 --data 0x34
records gpmdata
echo "--- the same RC5 press as capture text, as Linux IR tools print it"
"$VELA_BIN/irencode" rc5 --address 0 --command 0x0c --toggle 1 | head -4
echo "    ..."
echo "--- ipcsend remoted: \"cmd=query&get=status\" (wardend pings it the same way; it registered with watch_me)"
"$VELA_BIN/ipcsend" remoted: "cmd=query&get=status" 2>&1
echo "--- the receiver as the simulation saw it"
hw show ir | sed -n '2,3p;6p'
echo "--- ircapture: the receiver's runs as mode2 text, KEY_OK from the key table played in (remoted stopped first: the receiver has one reader)"
kill $remoted
wait $remoted 2>/dev/null || true
"$VELA_BIN/hwsim" --state "$PWD/hw" -- "$VELA_BIN/ircapture" --count 1 > capture.txt 2> ircapture.log &
capture=$!
for i in $(seq 100); do grep -q reading ircapture.log && break; sleep 0.1; done
"$VELA_BIN/irencode" --key KEY_OK | "$VELA_BIN/irplay" --state "$PWD/hw" --sampling --jitter 10
wait $capture
head -4 capture.txt | sed 's/^/    /'
echo "    ..."
tail -1 capture.txt | sed 's/^/    /'
