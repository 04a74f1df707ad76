#!/bin/sh
# The cbcdecode tool against "openssl enc -d -aes-128-cbc -nopad" on the same 100 MB file, both
# as whole commands from file to file, in paired rounds (the order alternating); prints the median
# of the per-round ratios with the spread between their lowest and highest, and the median times.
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
ours() { "$build/bin/cbcdecode" -a $key "$work/file.enc" "$work/out.cbcdecode"; }
theirs() { openssl enc -d -aes-128-cbc -nopad -K $key -iv "$iv" -in "$work/file.enc" -out "$work/out.openssl"; }

: > "$work/ours"
: > "$work/openssl"
: > "$work/ratios"
i=0
while [ $i -lt "$runs" ]; do
  if [ $((i % 2)) -eq 0 ]; then
    t0=$(now); ours; t1=$(now); theirs; t2=$(now)
    a=$((t1 - t0)); b=$((t2 - t1))
  else
    t0=$(now); theirs; t1=$(now); ours; t2=$(now)
    b=$((t1 - t0)); a=$((t2 - t1))
  fi
  echo $a >> "$work/ours"
  echo $b >> "$work/openssl"
  awk -v a=$a -v b=$b 'BEGIN { printf "%.4f\n", a / b }' >> "$work/ratios"
  i=$((i + 1))
done
cmp -s "$work/plain" "$work/out.cbcdecode" || { echo "cbcdecode output differs" >&2; exit 1; }
ours=$(median < "$work/ours")
ref=$(median < "$work/openssl")
sort -n "$work/ratios" | awk -v a="$ours" -v b="$ref" -v runs="$runs" '{ v[NR] = $1 } END {
  printf "cbcdecode   %8.1f ms (median of runs)\n", a / 1e6
  printf "openssl enc %8.1f ms\n", b / 1e6
  printf "ratio %.2f (lowest %.2f, highest %.2f; %d rounds) target <= 1.5\n", v[int((NR + 1) / 2)], v[1], v[NR], runs
}'
