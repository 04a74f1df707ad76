#!/bin/sh
# Checks that a run left no process behind: `VELA_RUN_TAG=T command...; scripts/leftovers.sh T`
# lists every process whose environment still carries VELA_RUN_TAG=T (children inherit it, also
# inside network namespaces) and exits 1 when there is one. Processes that are ending get two
# seconds to go.
if [ -z "$1" ]; then
  echo "usage: leftovers.sh TAG" >&2
  exit 2
fi
exec python3 - "$1" <<'PY'
import os, sys, time
tag = b"VELA_RUN_TAG=" + sys.argv[1].encode()
def tagged():
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if tag in f.read().split(b"\0"):
                    with open(f"/proc/{pid}/cmdline", "rb") as c:
                        found.append((pid, c.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            pass  # gone, or not ours to read
    return found
for _ in range(20):
    left = tagged()
    if not left:
        sys.exit(0)
    time.sleep(0.1)
print(f"leftovers.sh: processes left running by the run tagged {sys.argv[1]}:", file=sys.stderr)
for pid, cmd in left:
    print(f"  {pid} {cmd}", file=sys.stderr)
sys.exit(1)
PY
