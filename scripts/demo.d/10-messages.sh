# demo: message service, trace and configuration: a query with a nested value to another process
set -e
tools="$VELA_BUILD/tests"
"$tools/ipc_peer" echo demo-echo &
pid=$!
i=0
while [ ! -S "$VELA_IPC_DIR/demo-echo" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
mkdir -p etc
cat > etc/ir.conf <<'CONF'
# global settings
keymap = /etc/keymap
[rc5]
timeout = 120
CONF
VELA_TRACE="+vela_demo:2" "$tools/ipc_demo" demo-echo etc/ir.conf
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
