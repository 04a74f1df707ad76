# demo: paramtool provisions a fresh simulated box (serial, MAC, network) and survives a damaged main area
set -e
# The box's parameter partitions /dev/mtd2 (main) and /dev/mtd3 (backup): the simulated NOR flash
# of a machine in this folder, whose bytes are the files hw/mtd2/flash.img and hw/mtd3/flash.img.
hwsim() { "$VELA_BIN/hwsim" --state "$PWD/hw" "$@"; }
param() { hwsim -- "$VELA_BIN/paramtool" "$@"; }
hwsim init
echo "fresh flash, both areas erased:"
param -r serial 2>&1 || echo "(paramtool exit status $?)"
echo "provisioning: the first write ignores the erased area's checksum (-i); each write also"
echo "updates the backup area (-update-default)"
param -i -w serial -v VO1-000123456 -update-default 2>/dev/null
param -w mac -v 00:1a:2b:3c:4d:5e -update-default 2>/dev/null
param -w ip -v 192.168.1.10 -update-default 2>/dev/null
param -w mask -v 255.255.255.0 -update-default 2>/dev/null
param -w gateway -v 192.168.1.1 -update-default 2>/dev/null
param -w server -v 192.168.1.2 -update-default 2>/dev/null
param -w staticip -v true -update-default 2>/dev/null
for p in serial mac ip mask gateway server staticip; do
  printf '  %-9s %s\n' "$p" "$(param -r "$p")"
done
echo "a refused value changes nothing:"
param -w ip -v 192.168.1.300 2>&1 | head -1 || true
echo "byte 7 of the main area is damaged: paramtool reads the backup"
printf '\001' | dd of=hw/mtd2/flash.img bs=1 seek=7 conv=notrunc 2>/dev/null
param -r serial 2>&1
echo "the next write repairs the main area from the backup:"
param -w dhcpvendor -v velaone-demo 2>&1
param -r serial 2>&1
param -r dhcpvendor 2>&1
hwsim show mtd2 | sed -n 2,3p
