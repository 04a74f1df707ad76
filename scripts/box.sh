#!/bin/sh
# The whole simulated box: `box.sh up`, `status`, `key NAME...`, `screen FILE.png`, `logs [NAME]`,
# `down`, each with `--state DIR` (see sim/box/box.py and the README's "Whole box").
cd "$(dirname "$0")/.."
[ "${1:-}" = "up" ] && scripts/install-deps.sh
exec python3 sim/box/box.py "$@"
