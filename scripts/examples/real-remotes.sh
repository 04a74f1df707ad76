# A box in this folder (remoted's configuration, its plug-ins, the simulated receiver)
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
hwsim --state hw init
# Capture on the box: ircapture prints what the receiver delivers until two messages ended
hwsim --state hw -- ircapture --count 2 > ok.txt 2> ircapture.log & capture=$!
until grep -q reading ircapture.log; do sleep 0.1; done
# the remote in front of it: KEY_OK held for two frames, sampled as the AVR samples its line
irencode --key KEY_OK --repeat 2 | irplay --state hw --sampling --jitter 10 --seed 3
wait $capture
head -3 ok.txt; grep timeout ok.txt
# Replay the capture into remoted on the box
wardend 2> wardend.log & wardend=$!
hwsim --state hw -- remoted 2> remoted.log & remoted=$!
until [ -S box/ipc/remoted ]; do sleep 0.1; done
od -An -tx1 -w4 -v box/dev/irremote > keys.txt & reader=$!
sleep 0.5
irplay --state hw ok.txt
sleep 1
kill $remoted $wardend; wait $reader
cat keys.txt        # KEY_OK (0x57) twice, then its release
