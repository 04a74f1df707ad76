#!/bin/sh
# Boot times of a box against the boot server simulator sending at a fixed datagram rate, inside
# a private network namespace:
#   first boot      wall time / time the carousels need to send the datagrams the box must see
#                   (the Serials blocks up to its serial, the Sessions blocks from the start block
#                   to its entry, the configuration's blocks); where in its turn each carousel
#                   happens to be when the box starts reading it swings this from run to run
#                   wall time / the time the box spent reading the carousels in the same run
#                   (everything else is waiting for announcements, start-up and decryption),
#                   and what is left over against one SAP announcement interval
#                                                                         target: at most 1.05
#   unchanged boot  wall time / three SAP announcement intervals
# usage: bench/boot_bench.sh [build dir]   (default build/release)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build/release}" && pwd)
[ -x "$build/bin/vbc" ] && [ -x "$build/bin/bootserver" ] || {
  echo "build vbc and bootserver in $build first" >&2
  exit 1
}
if [ "$1" != "--inside" ] && [ -z "$BOOT_BENCH_INSIDE" ]; then
  BOOT_BENCH_INSIDE=1 exec "$src/scripts/netns-run.sh" sh "$0" "$build"
fi
work=$(mktemp -d /tmp/boot-bench.XXXXXX)
trap 'kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
rate=5000       # datagrams per second per carousel
interval=100    # SAP announcement interval, ms
extra_serials=400000
extra_entries=15000
bs=1036
runs=${BOOT_BENCH_RUNS:-7}
serial=VO01-0000012345
"$build/bin/bootserver" provision --db boxes.db --keys . "$serial:3"
"$build/bin/bootserver" serve --db boxes.db --rate $rate --sap-interval $interval \
  --extra-serials $extra_serials --extra-entries $extra_entries --ready ready &
server=$!
while [ ! -e ready ]; do sleep 0.05; done
mkdir box
now() { date +%s.%N; }
boot() {
  (cd box && "$build/bin/vbc" -mc 239.255.0.1:4000 -s $serial -k "../$serial.key" 2>/dev/null)
}
# A first boot, timed as a whole and by its stage messages: the time the box spends reading the
# carousels (from "Searching SERIALS carousel" to "Offset ... acquired", from "Searching SESSIONS
# carousel" to "Sessionentry downloaded", from "Downloading configuration file" to
# "...downloaded and decrypted") is the carousel time measured in the same run. Prints
# "wall carousel" in seconds.
timed_first_boot() {
  (cd box && python3 -c '
import subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
marks = {}
for line in p.stderr:
    for key in ("Searching SERIALS carousel", "acquired", "Searching SESSIONS carousel",
                "Sessionentry downloaded", "Downloading configuration file", "downloaded and decrypted"):
        if key in line:
            marks[key] = time.monotonic()
p.wait()
wall = time.monotonic() - t0
m = lambda a, b: marks[b] - marks[a] if a in marks and b in marks else 0.0
carousel = (m("Searching SERIALS carousel", "acquired") + m("Searching SESSIONS carousel", "Sessionentry downloaded")
            + m("Downloading configuration file", "downloaded and decrypted"))
print("%.6f %.6f" % (wall, carousel))
' "$build/bin/vbc" -mc 239.255.0.1:4000 -s $serial -k "../$serial.key" -t +libvbc.debug:1)
}
firsts=""
measured=""
overhead=""
for i in $(seq $runs); do
  rm -f box/pdata.vbc box/config.xml
  set -- $(timed_first_boot)
  firsts="$firsts $1"
  measured="$measured $(awk "BEGIN{print $1 / $2}")"
  overhead="$overhead $(awk "BEGIN{print $1 - $2}")"
done
unchanged=""
for i in $(seq $runs); do
  t0=$(now); boot; t1=$(now)
  unchanged="$unchanged $(awk "BEGIN{print $t1 - $t0}")"
done
size=$(wc -c < box/config.xml)
awk -v firsts="$firsts" -v measured="$measured" -v overhead="$overhead" -v unchanged="$unchanged" -v rate=$rate -v bs=$bs \
    -v serials=$((extra_serials + 1)) -v entries=$((extra_entries + 1)) -v cfg="$size" \
    -v interval=$interval '
# median and range of the ratios t / ref over the runs
function stats(list, ref, label, target,   n, t, i, j, x, r) {
  n = split(list, t, " ")
  for (i = 1; i <= n; i++) r[i] = t[i] / ref
  for (i = 2; i <= n; i++) for (j = i; j > 1 && r[j - 1] > r[j]; j--) { x = r[j]; r[j] = r[j - 1]; r[j - 1] = x }
  printf "%s ratio median %.3f (runs %.3f .. %.3f, %d runs)%s\n", label, (n % 2 ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2), r[1], r[n], n, target
}
BEGIN {
  per = int((bs - 12) / 5)
  sblocks = int((serials + per - 1) / per)
  stream = entries * 196
  eblocks = 1 + int((stream - (bs - 52) + (bs - 16) - 1) / (bs - 16))
  cblocks = int((cfg + 16 + bs - 13) / (bs - 12))
  need = (sblocks + eblocks + cblocks) / rate
  printf "datagrams the box must see: %d Serials + %d Sessions + %d config at %d/s = %.3f s\n", sblocks, eblocks, cblocks, rate, need
  stats(firsts, need, "first boot / blocks to see at the rate:  ", "")
  stats(measured, 1, "first boot / carousel time of the run:   ", " (target at most 1.05)")
  stats(overhead, interval / 1000, "(first boot - carousel time) / SAP interval:", " (one wait for announcements and start-up)")
  stats(unchanged, 3 * interval / 1000, "unchanged boot / 3 SAP intervals:       ", "")
}'
