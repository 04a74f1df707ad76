# demo: the whole box: box.sh brings up a simulated VelaOne (head-end, hardware, kernel modules, start-up, boot, daemons), keys are pressed on its remote, its screen is saved, and it is brought down
set -e
box() { "$VELA_SRC/scripts/box.sh" "$@" --state "$PWD/box"; }
trap 'box down > /dev/null 2>&1 || true' EXIT
box up | sed 's/^/  /'
echo "--- box.sh status (daemons)"
box status | sed -n '/^daemons:/,/^hardware:/p' | sed '$d'
echo "--- box.sh key OK VOLUMEUP 5: what the browser received"
box key OK VOLUMEUP 5 > /dev/null
sleep 1
grep -E '^irremote' box/logs/input.log | sed 's/^/  /'
box screen screen.png > /dev/null
mkdir -p "$VELA_BUILD/demo"
cp screen.png "$VELA_BUILD/demo/box-screen.png"
echo "the TV screen is in $VELA_BUILD/demo/box-screen.png"
echo "--- a second up boots unchanged: the head-end kept its versions"
box down > /dev/null
box up | head -1 | sed 's/^/  /'
box down | sed 's/^/  /'
