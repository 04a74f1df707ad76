# demo: sapget fetches a file from a simulated multicast carousel; userkey derives a user key
set -e
head -c 300000 /dev/urandom > firmware.img
cat > fetch.sh <<'INNER'
set -e
"$VELA_BIN/sapget_sender" --file firmware.img --name firmware.img --also other.img --shuffle 1 \
  --sap 224.2.127.254:9875 --data 224.1.1.1:5000 >/dev/null &
sender=$!
status=0
"$VELA_BIN/sapget" -o fetched.img -t 5 -T 30 firmware.img 2> sapget.log || status=$?
kill "$sender"
wait "$sender" 2>/dev/null || true
grep -E "starting|Valid announcement|Saving|Completed|Deleting" sapget.log
exit $status
INNER
# Multicast stays inside a private network namespace.
"$VELA_SRC/scripts/netns-run.sh" sh fetch.sh
cmp firmware.img fetched.img && echo "fetched.img is identical to the carousel's file"
echo "userkey for alice: $("$VELA_BIN/userkey" globalsecret alice)"
