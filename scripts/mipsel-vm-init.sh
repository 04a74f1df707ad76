#!/bin/busybox sh
# The init of the MIPS32 little-endian VM that scripts/mipsel-vm.sh boots: a busybox script in
# the initramfs. It mounts the repository (tag "vela") and the run folder (tag "velarun") from
# the host with 9p at the paths they have on the host, so that the build tree's absolute paths
# (RPATHs, VELA_BIN_DIR, working folders) hold unchanged; takes /lib and /usr/lib from the
# mipsel sysroot; runs the test list the host wrote (tests.sh in the run folder), reading the
# kernel's unaligned-access and FP-emulation counters around each program; writes one marker line
# per program on the serial console, which the host parses; and powers off.
# Kernel command line (seen here as environment): VELA_SHARE, VELA_SYSROOT, VELA_RUN.
/bin/busybox mkdir -p /proc /sys /dev /tmp /usr/bin /usr/sbin /sbin
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t debugfs debugfs /sys/kernel/debug
echo "@@SHELL $(cut -d' ' -f1 /proc/uptime)"

fail() {
  echo "@@ERROR $*"
  poweroff -f
}
# 9p over virtio-pci: modules of the kernel package, in dependency order.
for m in virtio virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci netfs fscache \
         9pnet 9pnet_virtio 9p; do
  insmod "/modules/$m.ko" || fail "insmod $m"
done
# 9p2000.u: under the default 9p2000.L the guest cannot run programs from the share.
opts=trans=virtio,version=9p2000.u,msize=262144
mkdir -p "$VELA_SHARE" "$VELA_RUN"
mount -t 9p -o "$opts" vela "$VELA_SHARE" || fail "mount $VELA_SHARE"
mount -t 9p -o "$opts" velarun "$VELA_RUN" || fail "mount $VELA_RUN"
# The target's C library and the box's libraries come from the sysroot; /bin and /usr/bin stay
# busybox, whose sh is the box's /bin/sh.
ln -s "$VELA_SYSROOT/lib" /lib
for d in lib share libexec; do
  [ -e "$VELA_SYSROOT/usr/$d" ] && ln -s "$VELA_SYSROOT/usr/$d" "/usr/$d"
done
/bin/busybox --install -s /usr/bin
mkdir -p /etc
echo "127.0.0.1 localhost" > /etc/hosts
echo "root:x:0:0:root:/root:/bin/sh" > /etc/passwd
echo "root:x:0:" > /etc/group
hostname velabox
ip link set lo up
cpus=$(grep -c ^processor /proc/cpuinfo)
model=$(sed -n 's/^cpu model[^:]*: //p' /proc/cpuinfo)
fpu=no
grep -q '^Options implemented.* fpu' /proc/cpuinfo && fpu=yes
echo "@@CPU cpus=$cpus fpu=$fpu mem=$(sed -n 's/^MemTotal: *//p' /proc/meminfo) model=$model"

dbg=/sys/kernel/debug/mips
# The box's kernel may be set to kill a program on an unaligned access; here it is fixed up and
# counted (action 0: quiet), so that one run reports every place.
echo 0 > "$dbg/unaligned_action"
now() { cut -d' ' -f1 /proc/uptime; }
counters() { echo "$(cat "$dbg/unaligned_instructions") $(cat "$dbg/fpuemustats/emulated")"; }

# vm_test NAME TIMEOUT WORKDIR [VAR=value ...] COMMAND [ARG ...]: the command (an absolute path)
# in its working folder with the test's environment, ended after TIMEOUT seconds.
vm_test() {
  name=$1 tmo=$2 wd=$3
  shift 3
  set -- env "$@"
  t0=$(now)
  set -- $(counters) "$@"
  u0=$1 f0=$2
  shift 2
  echo "@@START $name"
  (cd "$wd" && exec timeout "$tmo" "$@") > "$VELA_RUN/logs/$name.log" 2>&1 < /dev/null
  rc=$?
  # What the program left running would keep trapping into the kernel and count against the next
  # one: each is reported and ended by its pid (kernel threads have no command line).
  left=0
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" -eq 1 ] || [ "$pid" -eq $$ ] || [ ! -s "$p/cmdline" ] && continue
    echo "@@LEFT $name $pid $(tr '\0' ' ' < "$p/cmdline")"
    kill -9 "$pid" 2>/dev/null && left=$((left + 1))
  done
  set -- $(counters)
  echo "@@TEST $name rc=$rc secs=$(awk -v a="$t0" -v b="$(now)" 'BEGIN{printf "%.1f", b-a}')" \
       "unaligned=$(($1 - u0)) fpemu=$(($2 - f0)) left=$left"
}
mkdir -p "$VELA_RUN/logs"
if [ -f "$VELA_RUN/tests.sh" ]; then
  . "$VELA_RUN/tests.sh"
else
  echo "@@ERROR no $VELA_RUN/tests.sh"
fi
sync
echo "@@DONE $(now)"
poweroff -f
