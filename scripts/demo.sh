#!/bin/sh
# The box's demo: installs what is missing, builds the release tree, and runs each step of
# scripts/demo.d in order in a scratch folder that stands for the box's root.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
export VELA_BUILD=$PWD/build/release VELA_BIN=$PWD/build/release/bin VELA_SRC=$PWD
work=$(mktemp -d /tmp/vela-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
for step in scripts/demo.d/*.sh; do
  echo
  echo "=== $(sed -n 's/^# demo: //p' "$step") ==="
  mkdir -p "$work/$(basename "$step" .sh)"
  (cd "$work/$(basename "$step" .sh)" && VELA_ROOT=$PWD VELA_IPC_DIR=$PWD/ipc sh "$VELA_SRC/$step")
done
echo
echo "demo finished"
