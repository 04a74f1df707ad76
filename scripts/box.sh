#!/bin/sh
# The whole simulated box: `box.sh up`, `status`, `key NAME...`, `type TEXT...`, `point DX DY`, `click`,
# `screen FILE.png`, `logs [NAME]`, `console`, `down`, each with `--state DIR` (see sim/box/box.py and
# sim/box/README.md).
src=$(cd "$(dirname "$0")/.." && pwd)
[ "${1:-}" = "up" ] && "$src/scripts/install-deps.sh"
exec python3 "$src/sim/box/box.py" "$@"
