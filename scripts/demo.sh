#!/bin/sh
# The box's demo: installs what is missing, builds the release tree, and runs each step of
# scripts/demo.d in order, each in a folder of its own that stands for the box's root.
#
#   scripts/demo.sh              every step
#   scripts/demo.sh 65 78-fb...  the chosen steps (a number or the start of a step's file name)
#
# A failing build shows its output; a failing step keeps the work folder and names it, so its
# logs can be read. Every process a step starts is ended by the step itself.
set -e
cd "$(dirname "$0")/.."
src=$PWD
scripts/install-deps.sh

# Chosen steps, checked before anything is built.
steps=""
if [ $# -eq 0 ]; then
  steps=$(ls scripts/demo.d/*.sh)
else
  for want in "$@"; do
    found=$(ls scripts/demo.d/"$want"*.sh 2>/dev/null || true)
    if [ -z "$found" ]; then
      echo "demo.sh: no step matches \"$want\"; the steps are:" >&2
      ls scripts/demo.d | sed 's/\.sh$//; s/^/  /' >&2
      exit 2
    fi
    steps="$steps $found"
  done
fi

# The build's output is kept in a log and shown when it fails.
mkdir -p build
log=$src/build/demo-build.log
if ! { cmake --preset release && cmake --build --preset release; } > "$log" 2>&1; then
  echo "demo.sh: the release build failed; its output follows (also in $log)" >&2
  grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | tail -n 100 >&2
  exit 1
fi

export VELA_BUILD=$src/build/release VELA_BIN=$src/build/release/bin VELA_SRC=$src
work=$(mktemp -d /tmp/vela-demo.XXXXXX)
for step in $steps; do
  name=$(basename "$step" .sh)
  echo
  echo "=== $(sed -n 's/^# demo: //p' "$step") ==="
  mkdir -p "$work/$name"
  if ! (cd "$work/$name" && VELA_ROOT=$PWD VELA_IPC_DIR=$PWD/ipc sh "$src/$step"); then
    echo >&2
    echo "demo.sh: step $name failed; its files and logs are kept in $work/$name" >&2
    exit 1
  fi
done
rm -rf "$work"
echo
echo "demo finished"
