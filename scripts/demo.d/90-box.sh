# demo: the whole box: box.sh brings up a simulated VelaOne (head-end, hardware, kernel modules, start-up, boot, daemons), keys are pressed on its remote, its screen is saved, faults are injected (a killed daemon, a hung wardend, a bad head-end) and the box recovers from each, and it is brought down
set -e
box() { "$VELA_SRC/scripts/box.sh" "$@" --state "$PWD/box"; }
trap 'box down > /dev/null 2>&1 || true' EXIT
box up | sed 's/^/  /'
echo "--- box.sh status (processes)"
box status | sed -n '/^processes:/,/^health:/p'
echo "--- box.sh key OK VOLUMEUP 5: what the browser received"
box key OK VOLUMEUP 5 > /dev/null
sleep 1
grep -E '^irremote' box/logs/input.log | sed 's/^/  /'
box screen screen.png > /dev/null
mkdir -p "$VELA_BUILD/demo"
cp screen.png "$VELA_BUILD/demo/box-screen.png"
echo "the TV screen is in $VELA_BUILD/demo/box-screen.png"

echo "--- faults: remoted killed, wardend hung; the box's init replaces each"
pid_of() { box status | awk -v n="$1" '$1 == n { print $2 }'; }
old_remoted=$(pid_of remoted)
kill -9 "$old_remoted"
old_wardend=$(pid_of wardend)
kill -STOP "$old_wardend"
i=0
until [ "$(pid_of remoted)" != "$old_remoted" ] && [ "$(pid_of wardend)" != "$old_wardend" ] &&
      box status | grep -q '^health:   ok' && box status | grep -q '^  remoted .* registered'; do
  i=$((i + 1)); [ $i -lt 300 ] || { echo "the box did not recover" >&2; box status >&2; exit 1; }
  sleep 0.1
done
kill -CONT "$old_wardend" 2>/dev/null || true
sed 's/^[0-9:]* init: /  init: /' box/logs/init.log
box key OK > /dev/null && echo "  a key pressed afterwards reached the browser"

echo "--- a second up boots unchanged: the head-end kept its versions"
box down > /dev/null
box up | head -1 | sed 's/^/  /'
box down > /dev/null
echo "--- a head-end whose configuration has a wrong MD5: the boot client's own reason"
box up --headend-fault wrong-md5 2>&1 | head -1 | sed 's/^/  /' || true
box screen "$VELA_BUILD/demo/box-boot-failed.png" > /dev/null
echo "  the TV: $VELA_BUILD/demo/box-boot-failed.png"
box down > /dev/null
echo "--- the next boot, without the fault, recovers"
box up | head -1 | sed 's/^/  /'
box down | sed 's/^/  /'
