# demo: the DSP kernel modules in the kernel host: the planes defined, a program waiting for ten vsyncs, driver/vsync read afterwards, a message drawn into the DSP's plane
set -e
# A machine whose kernel devices are forwarded to the kernel host; /dev/fb0 is dspfb's plane 0.
hwsim() { "$VELA_BIN/hwsim" --state "$PWD/hw" "$@"; }
hwsim init --empty
for dev in /dev/video0 /dev/video1 /dev/audio0 /dev/audio1 /dev/vsync /dev/fb0 /dev/fb1; do
  hwsim add "$dev" kernelhost "name=${dev#/dev/}"
done
hwsim add /proc/driver/vsync kernelhost name=proc-vsync
"$VELA_BIN/kernelhost" --socket "$PWD/hw/kernelhost.sock" --log kernel.log &
host=$!
trap 'kill $host 2>/dev/null || true; wait 2>/dev/null || true' EXIT
i=0
while [ ! -S hw/kernelhost.sock ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
echo "--- kernel log: dspbus, then dspfb and vsync loaded as insmod loads them"
grep -E 'DSPBUS: (Using DSP image|device file|Init completed)|dspfb: (Define|Setting)' kernel.log
echo "--- vsyncwait: open /dev/vsync, ten VSYNC ioctls (50 Hz simulated syncs)"
hwsim -- "$VELA_BIN/vsyncwait" 10
echo "--- cat /proc/driver/vsync (Count register ticks at 198 MHz: 20 ms is about 3960000)"
hwsim -- cat "$VELA_ROOT/proc/driver/vsync"
echo "--- fbmessage on /dev/fb0: its pixels are the DSP's plane memory"
hwsim -- "$VELA_BIN/fbmessage" "DSP plane@Drawn through dspfb into DSP memory" -t
hwsim -- "$VELA_BIN/fbshot" dspfb.png
mkdir -p "$VELA_BUILD/demo"
cp dspfb.png "$VELA_BUILD/demo/dspfb.png"
echo "the plane is in $VELA_BUILD/demo/dspfb.png"
