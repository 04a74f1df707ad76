# demo: browser pages: wardend's status as an HTML page and as script objects, and a dialog page
set -e
pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
fetch() { python3 -c 'import sys, urllib.request; o = urllib.request.build_opener(urllib.request.ProxyHandler({})); sys.stdout.write(o.open(sys.argv[1], timeout=30).read().decode())' "$1"; }
wait_for() { i=0; while ! eval "$1" && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done; }

"$VELA_BIN/wardend" 2>wardend.log &
pids="$pids $!"
wait_for '[ -S "$VELA_IPC_DIR/wardend" ]'
# Two daemons for wardend to watch, stood in for by sleeping processes.
for name in remoted ptrsim; do
  sleep 120 &
  pids="$pids $!"
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(sys.argv[2].encode(), sys.argv[1])' \
    "$VELA_IPC_DIR/wardend" "cmd=watchme&from=$name&pid=$!"
done

mkdir -p htdocs/cgi-bin
ln -sf "$VELA_BIN/dialogcgi" htdocs/cgi-bin/dialog.cgi
ln -sf "$VELA_BUILD/bin/statuscgi" htdocs/cgi-bin/wardend.cgi
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > lighttpd.conf <<CONF
server.document-root = "$PWD/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$PWD/lighttpd-error.log"
server.modules = ("mod_setenv", "mod_cgi")
cgi.assign = (".cgi" => "")
setenv.set-environment = ("VELA_IPC_DIR" => "$VELA_IPC_DIR", "VELA_ROOT" => "$VELA_ROOT")
CONF
/usr/sbin/lighttpd -D -f lighttpd.conf &
pids="$pids $!"
site="http://127.0.0.1:$port/cgi-bin"
wait_for 'fetch "$site/dialog.cgi" >/dev/null 2>&1'

echo "--- wardend.cgi?cmd=query&get=parameters=daemons (HTML page, links one level down) ---"
fetch "$site/wardend.cgi?cmd=query&get=parameters=daemons"
echo
echo "--- wardend.cgi?mode=js&follow=1 (every list followed: the whole tree as script objects) ---"
fetch "$site/wardend.cgi?mode=js&follow=1" >status.js
head -n 14 status.js
echo "... ($(wc -l <status.js) lines)"
echo "--- the same script run by Node.js ---"
node -e 'const vm = require("vm"); let code = ""; process.stdin.on("data", d => code += d).on("end", () => {
    const c = vm.createContext({ __genGetFunction: (...a) => "get " + a[4] }); vm.runInContext(code, c);
    console.log(JSON.stringify(c.velabox, null, 1)); console.log("velabox.wardend.daemons.remoted.getPid() ->", c.velabox.wardend.daemons.remoted.getPid()); });' <status.js
echo "--- dialog.cgi, a title holding markup shows as text ---"
fetch "$site/dialog.cgi?cmd=dialog&url=/done.html&from=browser&id=7&title=%3Cb%3EDelete%3C/b%3E%20page&page=p1&text=Really%3F&button0=OK&button1=Cancel"
echo
echo "--- the dialog page as headless Chromium builds it ---"
timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --no-proxy-server --user-data-dir="$PWD/profile" --dump-dom \
  "$site/dialog.cgi?cmd=dialog&url=/done.html&from=browser&id=7&title=Delete%20page&page=p1&text=Really%3F&button0=OK" 2>/dev/null |
  grep -E '<form|<input|<th>' || echo "(chromium not available)"
