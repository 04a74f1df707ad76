# A box in this folder: remoted's configuration, its decoder plug-ins and its FIFOs
export VELA_ROOT=$PWD/box VELA_IPC_DIR=$PWD/box/ipc
mkdir -p box/etc box/lib box/dev
ln -sfn "$(dirname "$(command -v remoted)")/../lib/remoted" box/lib/remoted
cat > box/etc/ir.conf <<'CONF'
device = /dev/i2c-1
samplerate = 19230
decoders = rc5
[rc5]
minsamples = 13
maxsamples = 21
remote = 0
keyboard =
mouse =
CONF
# wardend, then remoted on the simulated receiver (it registers with wardend), and a reader
# on its remote-control FIFO
hwsim --state hw init
wardend 2> wardend.log & wardend=$!
hwsim --state hw -- remoted 2> remoted.log & remoted=$!
until [ -S box/ipc/remoted ]; do sleep 0.1; done
od -An -tx1 -w4 -v box/dev/irremote > keys.txt & reader=$!
sleep 0.5
# key 0x0c held for three frames, played as IR timings into the receiver
irencode rc5 --command 0x0c --repeat 3 | irplay --state hw
sleep 1
kill $remoted $wardend; wait $reader   # the reader ends when remoted has gone
cat keys.txt        # 0c 00 00 00 three times, then 0c 00 00 80 (the release)
