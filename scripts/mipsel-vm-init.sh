#!/bin/busybox sh
# The init of the MIPS32 little-endian VM that scripts/mipsel-vm.sh boots: a busybox script in
# the initramfs. It mounts the repository (tag "vela") and the run folder (tag "velarun") from
# the host with 9p (each device on an interrupt line of its own, which it checks) at the paths
# they have on the host, so that the build tree's absolute paths (RPATHs, VELA_BIN_DIR, working
# folders) hold unchanged; takes /lib and /usr/lib from the
# mipsel sysroot; runs the test list the host wrote (tests.sh in the run folder), reading the
# kernel's unaligned-access and FP-emulation counters around each program, with a watchdog that
# kills a program at its time limit after dumping what its processes and threads wait on; writes
# marker lines (@@NAME ...) on the serial console, which the host parses; and powers off.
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
# The PCI lines are edge-triggered in this machine, and on a line that two virtio devices share an
# interrupt can be lost for good, which stops both shares (see scripts/mipsel-vm-boot.sh): each
# device must have a line of its own (a shared line lists its devices with commas).
shared=$(grep 'virtio' /proc/interrupts | grep ',')
[ -z "$shared" ] || fail "a virtio device shares an edge-triggered interrupt line: $shared"
# What the guest executes (the build's programs and libraries, the sysroot's shared libraries,
# the test programs of the plan) is its own copy in memory, in the initramfs's /image, mounted
# over its places in the share: under many programs started at once, a read of a program or a
# library over 9p (an exec, a page fault of its text) now and then never completes
# (scripts/mipsel-vm-image.py).
if [ -f /image/binds ]; then
  while read -r p; do
    mount --bind "/image$p" "$p" || fail "bind the guest's copy over $p"
  done < /image/binds
fi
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

# Whether /proc/PID ($1) is a user process: kernel threads have no command line. (A test of the
# file's size does not tell: every file in /proc shows size 0.)
user_process() {
  cmd=
  read -r cmd 2>/dev/null < "$1/cmdline"
  [ -n "$cmd" ]
}

# The processes of the program that runs, as pids: every process but the init, the kernel's
# threads (kthreadd, pid 2, and its children) and the watchdog (pid $1) with what it started. In
# this guest nothing else runs, so a program's children, and what they left behind (orphans,
# given to the init), are exactly these; zombies are among them.
vm_program_pids() {
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" -le 2 ] && continue
    # Up the parents: a process below the watchdog is its own (the dump's tools).
    up=$pid
    while [ "$up" -gt 2 ] && [ "$up" -ne "$1" ]; do
      read -r st 2>/dev/null < "/proc/$up/stat" || { up=0; break; }
      st=${st##*) }
      set -- "$1" $st
      up=$3
      set -- "$1"
    done
    [ "$up" = "$1" ] || [ "$up" = 2 ] || echo "$pid"
  done
}

# What each process of the program waits on, on the serial console as "@@WAIT NAME ..." lines:
# per process its parent, state and command line, per thread its state, the kernel function it
# sleeps in (wchan), its system call (number and arguments) and kernel stack, and the process's
# descriptors (a pipe's or FIFO's inode names the peer that holds its other end).
vm_dump() {
  name=$1 self=$2
  for pid in $(vm_program_pids "$self"); do
    [ -d "/proc/$pid" ] || continue
    read -r st 2>/dev/null < "/proc/$pid/stat" || continue
    comm=${st#*(}
    comm=${comm%)*}
    st=${st##*) }
    set -- $st
    echo "@@WAIT $name process $pid ($comm) parent $2 state $1: $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
    for t in /proc/"$pid"/task/[0-9]*; do
      tid=${t##*/}
      read -r st 2>/dev/null < "$t/stat" || continue
      tcomm=${st#*(}
      tcomm=${tcomm%)*}
      st=${st##*) }
      set -- $st
      echo "@@WAIT $name   thread $tid ($tcomm) state $1 wchan $(cat "$t/wchan" 2>/dev/null)" \
           "syscall $(cat "$t/syscall" 2>/dev/null) switches $(vm_switches "$t")"
      while read -r line; do
        echo "@@WAIT $name     $line"
      done 2>/dev/null < "$t/stack"
    done
    for f in /proc/"$pid"/fd/*; do
      [ -e "$f" ] || [ -L "$f" ] || continue
      echo "@@WAIT $name   fd ${f##*/} -> $(readlink "$f" 2>/dev/null)"
    done
  done
  # Two seconds later: whether the threads still run (their context switches move: a thread
  # that polls) or wait for good, and the interrupt counts of the shares and the timer (a program
  # that waits on a share whose count no longer moves waits on an interrupt that was lost), and
  # the guest's pending timers.
  grep -e virtio -e timer /proc/interrupts | while read -r line; do
    echo "@@WAIT $name interrupts $line"
  done
  sleep 2
  for pid in $(vm_program_pids "$self"); do
    for t in /proc/"$pid"/task/[0-9]*; do
      echo "@@WAIT $name 2 s later: thread ${t##*/} switches $(vm_switches "$t")"
    done
  done
  grep -e virtio -e timer /proc/interrupts | while read -r line; do
    echo "@@WAIT $name 2 s later: interrupts $line"
  done
  sed -n '/^now at/p;/^cpu:/,/^ *clock 2:/p' /proc/timer_list 2>/dev/null | head -n 60 |
    while read -r line; do
      echo "@@WAIT $name timers $line"
    done
}

# The context switches of a thread (its /proc folder $1), voluntary/involuntary.
vm_switches() {
  v=$(sed -n 's/^voluntary_ctxt_switches:[^0-9]*//p' "$1/status" 2>/dev/null)
  n=$(sed -n 's/^nonvoluntary_ctxt_switches:[^0-9]*//p' "$1/status" 2>/dev/null)
  echo "$v/$n"
}

# vm_watchdog NAME LIMIT: the watchdog of one program. It waits on descriptor 9 (a FIFO) until
# the init writes the program's end into it, or LIMIT seconds. At the limit, while the program
# still runs, it says so, dumps what the program's processes wait on and kills them all, so that
# the next program runs.
vm_watchdog() {
  name=$1 limit=$2
  read -r self _ < /proc/self/stat
  # Not at the limit, or the program ended just then.
  if read -r -t "$limit" _ <&9 || [ -z "$(vm_program_pids "$self")" ]; then
    return 0
  fi
  echo "@@HANG $name limit=$limit"
  : > /tmp/vm-hung
  vm_dump "$name" "$self"
  for pid in $(vm_program_pids "$self"); do
    kill -9 "$pid" 2>/dev/null
  done
  echo "@@HANGDONE $name"
}

# vm_budget SECONDS: the guest time (since boot) by which every program must have ended, so that
# the init always reaches its end inside the host's bound of the whole run: a program's limit is
# cut to what is left, and a program is not started when nothing is.
vm_end=
vm_budget() { vm_end=$1; }

# vm_test NAME LIMIT WORKDIR [VAR=value ...] COMMAND [ARG ...]: the command (an absolute path)
# in its working folder with the test's environment, ended by the watchdog after LIMIT seconds.
vm_test() {
  vm_run "$@"
  # A program that hung is run once more (as NAME.retry, within what is left of the budget): a
  # hang seen only in this VM, whose cause is not found yet, may strike now and then. The report
  # shows the hang and its dump either way; the program counts as passed only when its second
  # run passed.
  if [ "$hung" = 1 ]; then
    retry=$1
    shift
    echo "@@RETRY $retry"
    vm_run "$retry.retry" "$@"
  fi
}

vm_run() {
  name=$1 tmo=$2 wd=$3
  shift 3
  if [ -n "$vm_end" ]; then
    left=$(awk -v e="$vm_end" -v n="$(now)" 'BEGIN{printf "%d", e-n}')
    [ "$left" -lt "$tmo" ] && tmo=$left
    if [ "$tmo" -le 0 ]; then
      echo "@@SKIP $name no time left in the VM's budget"
      return
    fi
  fi
  set -- env "$@"
  t0=$(now)
  set -- $(counters) "$@"
  u0=$1 f0=$2
  shift 2
  fifo=/tmp/vm-watch.fifo
  rm -f "$fifo" /tmp/vm-hung
  mkfifo "$fifo"
  echo "@@START $name limit=$tmo"
  # The watchdog runs in the background, the program in the foreground: a program started in the
  # background by a shell without job control would have SIGINT and SIGQUIT ignored. The FIFO is
  # held open both ways until the watchdog has read the end (a line written before it reads is
  # kept); the program does not inherit it.
  exec 9<> "$fifo"
  vm_watchdog "$name" "$tmo" &
  watch=$!
  (cd "$wd" && exec "$@") > "$VELA_RUN/logs/$name.log" 2>&1 < /dev/null 9>&-
  rc=$?
  echo end >&9
  wait "$watch"
  exec 9>&-
  hung=0
  [ -e /tmp/vm-hung ] && hung=1
  # What the program left running would keep trapping into the kernel and count against the next
  # one: each is reported and ended by its pid (kernel threads have no command line).
  left=0
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" -eq 1 ] || [ "$pid" -eq $$ ] || ! user_process "$p" && continue
    echo "@@LEFT $name $pid $(tr '\0' ' ' < "$p/cmdline")"
    kill -9 "$pid" 2>/dev/null && left=$((left + 1))
  done
  set -- $(counters)
  echo "@@TEST $name rc=$rc secs=$(awk -v a="$t0" -v b="$(now)" 'BEGIN{printf "%.1f", b-a}')" \
       "unaligned=$(($1 - u0)) fpemu=$(($2 - f0)) left=$left hung=$hung limit=$tmo"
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
