#!/bin/sh
# The cbcdecode tool against "openssl enc -d -aes-128-cbc -nopad" on the same 100 MB file, both
# as whole commands from file to file, run in turn; prints the median times and their ratio.
# usage: bench/cbcdecode_bench.sh [build dir (default build/release)] [runs (default 7)]
set -e
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-7}
for p in cbcdecode cts_encrypt; do
  [ -x "$build/bin/$p" ] || { echo "build $p first: cmake --build $build --target $p" >&2; exit 1; }
done
work=$(mktemp -d /tmp/cbcdecode-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
key=000102030405060708090A0B0C0D0E0F
head -c 104857600 /dev/urandom > "$work/plain"
"$build/bin/cts_encrypt" $key "$work/plain" "$work/file.enc"
iv=$(head -c 16 "$work/file.enc" | od -An -tx1 | tr -d ' \n')

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: > "$work/ours"
: > "$work/openssl"
i=0
while [ $i -lt "$runs" ]; do
  t0=$(now)
  "$build/bin/cbcdecode" -a $key "$work/file.enc" "$work/out.cbcdecode"
  t1=$(now)
  openssl enc -d -aes-128-cbc -nopad -K $key -iv "$iv" -in "$work/file.enc" -out "$work/out.openssl"
  t2=$(now)
  echo $((t1 - t0)) >> "$work/ours"
  echo $((t2 - t1)) >> "$work/openssl"
  i=$((i + 1))
done
cmp -s "$work/plain" "$work/out.cbcdecode" || { echo "cbcdecode output differs" >&2; exit 1; }
ours=$(median < "$work/ours")
ref=$(median < "$work/openssl")
awk -v a="$ours" -v b="$ref" 'BEGIN {
  printf "cbcdecode   %8.1f ms (median of runs)\n", a / 1e6
  printf "openssl enc %8.1f ms\n", b / 1e6
  printf "ratio %.2f (target <= 1.5)\n", a / b
}'
