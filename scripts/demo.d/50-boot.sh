# demo: a box boots against the boot server: first boot, an unchanged second boot, then the software
set -e
serial=VO01-0000012345
mkdir -p server box
head -c 200000 /dev/urandom > server/player.bin
printf 'skin for the portal\n' > server/skin.css
"$VELA_BIN/bootserver" provision --db server/boxes.db --keys server "$serial:3"
cp "server/$serial.key" box/rsa.key
cat > boot.sh <<'INNER'
set -e
"$VELA_BIN/bootserver" serve --db server/boxes.db --extra-serials 20000 --extra-entries 50 \
  --sap-interval 200 --rate 20000 \
  --software apps/player.bin=server/player.bin --software skin.css=server/skin.css \
  --ready server/ready &
server=$!
while [ ! -e server/ready ]; do sleep 0.05; done
boot() {
  (cd box && "$VELA_BIN/vbc" -mc 239.255.0.1:4000 -s VO01-0000012345 -k rsa.key -t +libvbc.debug:1 \
    2> "../$1.log") || { echo "vbc failed, see $1.log"; kill "$server"; exit 1; }
}
start=$(date +%s.%N); boot first; end=$(date +%s.%N)
echo "first boot ($(awk "BEGIN{printf \"%.2f\", $end - $start}") s):"
grep -E "Offset|Sessionentry downloaded|AES:|decrypted|All software|COMPLETED" first.log | sed 's/^/  /'
start=$(date +%s.%N); boot second; end=$(date +%s.%N)
echo "second boot ($(awk "BEGIN{printf \"%.2f\", $end - $start}") s):"
grep -E "has not changed|No update|COMPLETED" second.log | sed 's/^/  /'
(cd box && "$VELA_BIN/vbc_getfile" apps!player.bin.sdp skin.css.sdp > /dev/null 2>&1)
kill "$server"
wait "$server" 2>/dev/null || true
INNER
# Multicast stays inside a private network namespace.
"$VELA_SRC/scripts/netns-run.sh" sh boot.sh
echo "the box now holds:"
(cd box && for f in pdata.vbc config.xml *.sdp apps!player.bin skin.css; do
  printf '  %-20s %8d bytes\n' "$f" "$(wc -c < "$f")"; done)
cmp server/player.bin box/apps!player.bin && echo "  apps!player.bin is identical to the server's file"
echo "  software listed in config.xml:"
"$VELA_BIN/vbc_xml" --filelist box/config.xml | sed 's/^/    /'
