#!/bin/sh
# Builds the libFuzzer targets (the "fuzz" preset: clang with AddressSanitizer and UBSan) and runs
# each one for a bounded time from its seed corpus, as many at once as the machine has cores
# (VELA_FUZZ_JOBS to choose). A crash, a leak, a failed check or a time-out fails the run; the
# input that did it is left in build/fuzz/fuzz/findings/ (keep it in the target's corpus as a
# regression case once it is mended).
# Usage: scripts/fuzz.sh [SECONDS per target, default 60] [TARGET...]
set -e
cd "$(dirname "$0")/.."
seconds="${1:-60}"
[ $# -gt 0 ] && shift
jobs="${VELA_FUZZ_JOBS:-$(nproc)}"
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all
out=build/fuzz/fuzz
mkdir -p "$out/findings" "$out/work"

# The chosen targets as "name corpus" lines (all of them when none is named).
list="$out/chosen.txt"
: >"$list"
while read -r name corpus; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ]; then
    case " $* " in *" $name "*) ;; *) continue ;; esac
  fi
  echo "$name $corpus" >>"$list"
done <"$out/targets.txt"

# One target: new inputs go to a scratch corpus, the seeds in the repository stay as they are.
run_one='
  name=$1 corpus=$2 out=$3 seconds=$4
  work="$out/work/$name"
  mkdir -p "$work"
  log="$out/$name.log"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
       -print_final_stats=1 -artifact_prefix="$out/findings/$name-" "$work" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n "s/^stat::number_of_executed_units: *//p" "$log")
    rate=$(sed -n "s/^stat::average_exec_per_sec: *//p" "$log")
    echo "$name: $runs runs, $rate/s, no finding"
  else
    { echo "$name: FINDING (see $log and $out/findings/)"; tail -n 40 "$log"; } >&2
    exit 1
  fi'
status=0
# shellcheck disable=SC2016
awk -v out="$out" -v s="$seconds" '{ print $1, $2, out, s }' "$list" |
  xargs -n 4 -P "$jobs" sh -c "$run_one" fuzz-target || status=1
exit $status
