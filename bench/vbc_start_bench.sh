#!/bin/sh
# vbc's start-up (`vbc -h`, start to exit) against the vbc that fetched its unicast entry through
# libcurl: the reference is the last commit before libcurl left the boot client, exported from
# git into BUILD/vbc-curl-ref/src (no checkout or worktree is touched) and built there with the
# same build type, only its vbc. Runs build/.../bench/vbc_start_bench on the two programs.
# usage: bench/vbc_start_bench.sh [build dir (default build/release)] [rounds (default 41)]
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build/release}" && pwd)
rounds=${2:-41}
[ -x "$build/bin/vbc" ] && [ -x "$build/bench/vbc_start_bench" ] || {
  echo "build vbc and vbc_start_bench in $build first" >&2
  exit 1
}
ref=$build/vbc-curl-ref
if [ ! -x "$ref/build/bin/vbc" ]; then
  # The commit that dropped libcurl from the HTTP request is the newest one that changed how often
  # vbc_http.cpp names curl's header; its parent is the libcurl build.
  cut=$(git -C "$src" log -1 --format=%H -S'curl/curl.h' -- bootclient/vbc_http.cpp)
  grep -q 'curl/curl.h' "$src/bootclient/vbc_http.cpp" && {
    echo "this tree still uses libcurl; nothing to compare with" >&2
    exit 1
  }
  pkg-config --exists libcurl || {
    echo "the reference needs libcurl's headers: scripts/install-deps.sh libcurl4-openssl-dev" >&2
    exit 1
  }
  rm -rf "$ref"
  mkdir -p "$ref/src"
  git -C "$src" archive "$cut^" | tar -x -C "$ref/src"
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  cmake -S "$ref/src" -B "$ref/build" -G Ninja -DCMAKE_BUILD_TYPE="${type:-Release}" \
    -DVELA_TESTS=OFF -DVELA_BENCH=OFF >/dev/null
  cmake --build "$ref/build" --target vbc -j2 >/dev/null
fi
"$build/bench/vbc_start_bench" "$build/bin/vbc" "$ref/build/bin/vbc" --rounds "$rounds"
