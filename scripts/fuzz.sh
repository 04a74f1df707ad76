#!/bin/sh
# Builds the libFuzzer targets (the "fuzz" preset: clang with AddressSanitizer and UBSan) and runs
# each one for a bounded time from its seed corpus. A crash, a leak, a failed check or a time-out
# fails the run; the input that did it is left in build/fuzz/fuzz/findings/ (keep it in the target's
# corpus as a regression case once it is mended).
# Usage: scripts/fuzz.sh [SECONDS per target, default 20] [TARGET...]
set -e
cd "$(dirname "$0")/.."
seconds="${1:-20}"
[ $# -gt 0 ] && shift
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all
out=build/fuzz/fuzz
mkdir -p "$out/findings" "$out/work"
status=0
while read -r name corpus; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ]; then
    case " $* " in *" $name "*) ;; *) continue ;; esac
  fi
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  work="$out/work/$name"
  mkdir -p "$work"
  log="$out/$name.log"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
       -print_final_stats=1 -artifact_prefix="$out/findings/$name-" "$work" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "$name: $runs runs, $rate/s, no finding"
  else
    status=1
    echo "$name: FINDING (see $log and $out/findings/)" >&2
    tail -n 40 "$log" >&2
  fi
done < "$out/targets.txt"
exit $status
