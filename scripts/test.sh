#!/bin/sh
# Installs what is missing, builds everything with the given preset (default "dev") and runs the
# whole test suite.
set -e
cd "$(dirname "$0")/.."
preset="${1:-dev}"
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
