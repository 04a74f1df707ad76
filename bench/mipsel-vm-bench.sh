#!/bin/sh
# The MIPS VM's costs: the time from starting the VM to a shell in the guest, and the boot
# client's first boot against the boot server (the simulated head-end) in three places, in
# interleaved rounds of one run: on the host (both native), under user-mode emulation (vbc under
# qemu-mipsel, the server native: user-mode emulation cannot send multicast) and in the VM (both
# target programs under the MIPS kernel). Prints each round and the median ratios to the host.
# Needs the builds scripts/mipsel-vm.sh makes (build/mipsel, build/mipsel-vm) and the host's
# dev build (bootserver, vbc).
# Usage: bench/mipsel-vm-bench.sh [ROUNDS]   (default 3)
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-3}
host_bin=$root/build/dev/bin
mips_bin=$root/build/mipsel/bin
sysroot=$root/build/mipsel-sysroot
vm=$root/build/mipsel-vm
for f in "$host_bin/bootserver" "$host_bin/vbc" "$mips_bin/vbc" "$vm/initrd.gz"; do
  [ -e "$f" ] || { echo "missing $f: run scripts/mipsel-vm.sh and the dev build first" >&2; exit 1; }
done
run=$vm/bench
boot_vm() {  # $1: the tests.sh to run; prints the host's wall seconds; console in $run/console.log
  rm -rf "$run/logs"
  mkdir -p "$run"
  cp "$1" "$run/tests.sh"
  s=$(date +%s.%N)
  scripts/mipsel-vm-boot.sh "$run" "$run/console.log" 900
  e=$(date +%s.%N)
  awk -v a="$s" -v b="$e" 'BEGIN{printf "%.2f", b-a}'
}
firstboot() { sed -n 's/^first boot: //p'; }
mkdir -p "$run"
: > "$run/empty.sh"
printf '%s\n' "vm_test firstboot 600 $root $root/scripts/netns-run.sh /bin/sh $root/bench/mipsel-vm-firstboot.sh $mips_bin $mips_bin" > "$run/firstboot.sh"
results=$(mktemp)
trap 'rm -f "$results"' EXIT
i=1
while [ "$i" -le "$rounds" ]; do
  whole=$(boot_vm "$run/empty.sh")
  shell=$(sed -n 's/.*@@SHELL //p' "$run/console.log")
  host=$(scripts/netns-run.sh bench/mipsel-vm-firstboot.sh "$host_bin" "$host_bin" | firstboot)
  user=$(scripts/netns-run.sh bench/mipsel-vm-firstboot.sh "$host_bin" "$mips_bin" qemu-mipsel -L "$sysroot" | firstboot)
  boot_vm "$run/firstboot.sh" > /dev/null
  guest=$(firstboot < "$run/logs/firstboot.log")
  [ -n "$host" ] && [ -n "$user" ] && [ -n "$guest" ] && [ -n "$shell" ] ||
    { echo "round $i failed; see $run" >&2; exit 1; }
  echo "round $i: VM start to shell ${shell} s (guest clock), whole empty VM run ${whole} s;" \
       "first boot: host ${host} s, qemu-user ${user} s, VM ${guest} s"
  echo "$shell $whole $host $user $guest" >> "$results"
  i=$((i + 1))
done
awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
    return n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2
  }
  { n++; sh[n] = $1; wh[n] = $2; h[n] = $3; u[n] = $4 / $3; v[n] = $5 / $3; vu[n] = $5 / $4 }
  END {
    printf "median of %d rounds: VM start to shell %.2f s (guest clock), empty VM run %.2f s wall\n", n, median(sh, n), median(wh, n)
    printf "first boot, host %.2f s; ratio to host: qemu-user %.1fx, VM %.1fx (VM/qemu-user %.1fx)\n", median(h, n), median(u, n), median(v, n), median(vu, n)
  }' "$results"
