# demo: carousel download: the head-end simulator sends a file with faults, vbc_getfile fetches and MD5-checks it
set -e
head -c 3000000 /dev/urandom > software.bin
# Inside a private network namespace: the multicast traffic never leaves it.
"$VELA_SRC/scripts/netns-run.sh" sh -c '
  "$VELA_BIN/headend" --file software.bin --group 239.192.0.1:4001 --rate 20000 \
      --shuffle --loss 10 --duplicate 5 --foreign 5 --wrong-size 5 --sdp-out software.bin.sdp &
  sim=$!
  i=0
  while [ ! -f software.bin.sdp ]; do
    kill -0 $sim 2>/dev/null && [ $i -lt 200 ] || { echo "headend did not start" >&2; exit 1; }
    sleep 0.05; i=$((i + 1))
  done
  mkdir -p box && cp software.bin.sdp box/software.sdp
  cd box
  "$VELA_BIN/vbc_getfile" software.sdp 2>&1 | grep "^\[vbc_getfile\]"
  kill $sim
'
echo "announced: $(grep X-MD5 software.bin.sdp)"
echo "received:  $(md5sum box/software | cut -d" " -f1) ($(stat -c %s box/software) bytes)"
cmp software.bin box/software && echo "the box holds an exact copy"
