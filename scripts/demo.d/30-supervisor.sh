# demo: a supervised box: wardend watches a daemon that registered with watch_me, ipcsend asks for its stats
set -e
# A half-second tick instead of ten seconds, so that the daemon is pinged a few times at once.
VELA_WARDEND_TICK_MS=500 "$VELA_BIN/wardend" +wardend:1 2> wardend.log &
wardend=$!
"$VELA_BUILD/tests/watchee" demo-daemon --register 150 --log daemon.log &
daemon=$!
trap 'kill $daemon $wardend 2>/dev/null || true; wait 2>/dev/null || true' EXIT
sleep 2
echo "--- ipcsend wardend: \"cmd=query&get=stats\""
"$VELA_BIN/ipcsend" wardend: "cmd=query&get=stats" 2>&1
echo "--- the same answer read key by key"
"$VELA_BIN/ipcsend" wardend: "cmd=query&get=stats" 2>&1 | sed -n 's/.*reply: //p' | tr '&' '\n' |
  sed 's/%0A$//; s/^/    /'
echo "--- the nested browse: parameters, daemons, demo-daemon, rss_max"
"$VELA_BIN/ipcsend" wardend: "cmd=query&get=parameters=daemons=demo-daemon=rss_max" 2>&1
echo "--- pings the daemon received and answered: $(grep -c 'get=status' daemon.log)"
echo "--- wardend's trace"
grep -E "added|pass ping test|Mem test ok" wardend.log | head -6
