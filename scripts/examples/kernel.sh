# A machine whose kernel devices are served by the kernel host (dspbus, dspfb and vsync over the
# simulated DM642)
export VELA_ROOT=$PWD/box
hwsim --state hw init --empty
for dev in /dev/vsync /dev/fb0 /dev/fb1; do
  hwsim --state hw add $dev kernelhost name=${dev#/dev/}
done
hwsim --state hw add /proc/driver/vsync kernelhost name=proc-vsync
kernelhost --socket hw/kernelhost.sock --log kernel.log \
    --params dspfb='system=NTSC fb1=720,576,8,0,0' --params vsync=vsync_debug=1 & host=$!
until [ -S hw/kernelhost.sock ]; do sleep 0.1; done
hwsim --state hw -- vsyncwait 10 > /dev/null                    # ten VSYNC ioctls
hwsim --state hw -- cat "$VELA_ROOT/proc/driver/vsync"
hwsim --state hw -- fbmessage "Hello@world" -t                  # pixels land in DSP memory
hwsim --state hw -- fbshot plane0.png
kill $host
grep 'Define DSP' kernel.log                                    # the planes as dspfb set them
