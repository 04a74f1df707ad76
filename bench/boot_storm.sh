#!/bin/sh
# Boot storm: N boxes boot together against one head-end (bench/boot_storm.py), inside a private
# network namespace.   usage: bench/boot_storm.sh [--build DIR] [N...]   (default N: 1 5 20)
src=$(cd "$(dirname "$0")/.." && pwd)
exec "$src/scripts/netns-run.sh" python3 "$src/bench/boot_storm.py" "$@"
