#!/bin/sh
# One first boot of the boot client against the boot server (the simulated head-end), inside a
# private network namespace made by the caller; prints "first boot: SECONDS" (the vbc process,
# from its start to its successful end).
# Usage: mipsel-vm-firstboot.sh SERVER_BIN_DIR BOX_BIN_DIR [EMULATOR WORD ...]
#   the server's programs come from SERVER_BIN_DIR, vbc from BOX_BIN_DIR, started through the
#   emulator words when given (qemu-mipsel -L SYSROOT).
set -e
server_bin=$1 box_bin=$2
shift 2
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
serial=VO01-0000012345
mkdir server box
head -c 200000 /dev/urandom > server/player.bin
"$server_bin/bootserver" provision --db server/boxes.db --keys server "$serial:3" > /dev/null
cp "server/$serial.key" box/rsa.key
"$server_bin/bootserver" serve --db server/boxes.db --extra-serials 20000 --extra-entries 50 \
  --sap-interval 200 --rate 20000 --software apps/player.bin=server/player.bin \
  --ready server/ready 2> server.log &
server=$!
while [ ! -e server/ready ]; do sleep 0.05; done
# /proc/uptime: centiseconds on the host and in the guest alike (busybox's date has no %N).
now() { cut -d' ' -f1 /proc/uptime; }
start=$(now)
(cd box && "$@" "$box_bin/vbc" -mc 239.255.0.1:4000 -s "$serial" -k rsa.key 2> ../vbc.log) ||
  { echo "vbc failed:" >&2; tail -n 20 vbc.log >&2; exit 1; }
end=$(now)
echo "first boot: $(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b-a}')"
