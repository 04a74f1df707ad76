#!/bin/busybox sh
# The init of the VelaOne box in the MIPS VM (scripts/mipsel-vm-box.sh boots it; sim/box/vmbox.py
# drives it): a busybox script in the initramfs, pid 1 of the guest.
#
# Kernel command line (seen here as environment): VELA_SHARE (the repository, shared read-only),
# VELA_SYSROOT, VELA_BUILD (the mipsel build tree), VELA_BOX (the box's state folder, shared
# read-write as "velabox").
#
# 9p carries neither the box's shared state (fsync hangs, no writable shared mmap, no flock across,
# no Unix sockets or FIFOs) nor, reliably, its programs (reading a program from the share stalls
# the guest now and then under load). So everything the box runs and keeps live is copied into the
# guest's memory (tmpfs) at start, at the very paths it has on the host, so that the installed
# configuration (lighttpd's, the CGI links) and the build tree's own layout (RPATHs, hwsim's
# preload beside it) hold unchanged: the box's root from the state folder, its persistent part
# (persist.tar: hardware images, head-end, run state, software, persist store), the sysroot's
# shared libraries and the build tree's simulator programs. At `down` the persistent part goes back
# to the state folder as one archive written beside the old one and renamed over it, so a `down`
# cut short leaves the previous one whole.
#
# The host reaches the box only through the forwarded port: busybox httpd on the guest's network
# card serves /cgi-bin/ctl (sim/box/vmbox-ctl.sh), which takes a token the host wrote into the
# state folder.
/bin/busybox mkdir -p /proc /sys /dev /tmp /usr/bin /usr/sbin /sbin /var/tmp /var/run /etc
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
now() { cut -d' ' -f1 /proc/uptime; }
say() { echo "@@BOX $(now) $*"; }
fail() {
  say "ERROR $*"
  echo "failed: $*" > /tmp/boot-early
  # The host sees the reason on the serial console; the control server (if up) says it too,
  # and `down` still saves and powers off.
  : > /tmp/down.ack
  while :; do sleep 3600; done
}
say "shell"

for m in virtio virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci netfs fscache \
         9pnet 9pnet_virtio 9p failover net_failover virtio_net; do
  insmod "/modules/$m.ko" || fail "insmod $m"
done
opts=trans=virtio,version=9p2000.u,msize=262144
mkdir -p /repo /state
mount -t 9p -o "ro,$opts" vela /repo || fail "mount the repository"
mount -t 9p -o "$opts" velabox /state || fail "mount the state folder"
# The Malta's PCI lines are edge-triggered, and on a line that two busy virtio devices share an
# interrupt can be lost for good (see scripts/mipsel-vm-boot.sh). The board has two lines for
# three devices: the state folder's share has one of its own; the repository's share and the
# network card share the other, and never work at once: the repository is read only here at
# start, and unmounted before the card is brought up (the host sends nothing before the console
# says "control").
for d in /sys/bus/virtio/devices/virtio*; do
  [ "$(cat "$d/mount_tag" 2>/dev/null | tr -d '\0')" = velabox ] && statedev=${d##*/}
done
shared=$(grep "$statedev\(,\|\$\)" /proc/interrupts | grep ',')
[ -z "$shared" ] || fail "the state folder's share has no interrupt line of its own: $shared"

# -- the programs and libraries into memory
# The repository is mounted at /repo, and the host's paths are made in the guest's own memory.
repo() { echo "/repo${1#"$VELA_SHARE"}"; }
S=$(repo "$VELA_SYSROOT")
for d in lib/mipsel-linux-gnu usr/lib/mipsel-linux-gnu; do
  mkdir -p "/$d"
  # Every shared library of the sysroot (links as links), not its static archives.
  cp -a "$S/$d"/*.so* "/$d/" || fail "copying $S/$d"
done
cp -a "$S/lib/ld.so.1" /lib/ 2>/dev/null || ln -s mipsel-linux-gnu/ld.so.1 /lib/ld.so.1
# lighttpd and its modules (its module folder is compiled in: /usr/lib/lighttpd).
cp -a /repo/build/mipsel-vm/boxkit/usr/sbin/lighttpd /usr/sbin/ || fail "no lighttpd in the box kit"
cp -a /repo/build/mipsel-vm/boxkit/usr/lib/lighttpd /usr/lib/ || fail "no lighttpd modules"
# The build tree's simulator programs and libraries, at the build tree's path.
B=$VELA_BUILD
mkdir -p "$B/bin" "$B/lib"
for p in hwsim kernelhost bootserver inputview tvscreen irencode irplay statuscgi ircapture emucount; do
  cp "$(repo "$B")/bin/$p" "$B/bin/" || fail "no $p in $B/bin (build the mipsel preset)"
done
cp -a "$(repo "$B")/lib/." "$B/lib/" || fail "copying $B/lib"

# -- the box's state into memory
D=$VELA_BOX
token=$(cat /state/run/token) || fail "no token in the state folder"
tick=$(cat /state/run/tick 2>/dev/null)
mkdir -p "$D"
chmod 700 "$D"
(cd /state && tar -cf - root) | tar -xf - -C "$D" || fail "copying the box's root"
# The persistent part: the archive the last `down` wrote whole (a `down` cut short before the
# rename leaves persist.tar.new, which is never read).
if [ -f /state/persist.tar ]; then
  tar -xf /state/persist.tar -C "$D" || fail "the persistent part (persist.tar) is damaged"
fi
mkdir -p "$D/ipc" "$D/logs" "$D/run" "$D/hw" "$D/headend"
chmod 770 "$D/ipc"
echo "$token" > "$D/run/token"
[ -n "$tick" ] && echo "$tick" > "$D/run/tick"
say "copied"

mkdir -p /www/cgi-bin
cp /repo/sim/box/vmbox-ctl.sh /www/cgi-bin/ctl
chmod 755 /www/cgi-bin/ctl
umount /repo || fail "the repository's share is still in use"

# -- network: loopback with multicast for the head-end; the card only for the host's forwarded port
hostname velabox
echo "127.0.0.1 localhost" > /etc/hosts
echo "root:x:0:0:root:/root:/bin/sh" > /etc/passwd
echo "root:x:0:" > /etc/group
ip link set lo up
ip route add 224.0.0.0/4 dev lo
ip link set eth0 up || fail "no network card"
ip addr add 10.0.2.15/24 dev eth0

# The box's web server also on a loopback port of the guest, where the control CGI fetches its
# status page for the console (the host cannot reach its Unix socket).
echo '$SERVER["socket"] == "127.0.0.1:8081" { }' >> "$D/root/etc/lighttpd.conf"

# -- the environment of every box process (box.py's Box.env)
export VELA_ROOT=$D/root VELA_IPC_DIR=$D/ipc BOX_HW=$D/hw BOX_SIM=$B/bin BOX_RUN=$D/run
export BOX_LOGS=$D/logs BOX_SAP=239.255.0.1:4000 VELA_BOX_STATE=$D BOX_UNICAST=127.0.0.1
[ -n "$tick" ] && export VELA_WARDEND_TICK_MS=$tick
export PATH=$D/root/bin:$PATH
echo 0 > /sys/kernel/debug/mips/unaligned_action
cat > /etc/box.env <<EOF
export VELA_ROOT='$D/root' VELA_IPC_DIR='$D/ipc' BOX_HW='$D/hw' BOX_SIM='$B/bin' BOX_RUN='$D/run'
export BOX_LOGS='$D/logs' BOX_SAP=239.255.0.1:4000 VELA_BOX_STATE='$D' BOX_UNICAST=127.0.0.1
export PATH='$D/root/bin:/bin:/sbin:/usr/bin:/usr/sbin' D='$D'
${tick:+export VELA_WARDEND_TICK_MS=$tick}
EOF

# `down` (from the control CGI): every process of the box ended (TERM, then KILL), the persistent
# part written beside the old archive and renamed over it, the logs copied, and the power cut.
cat > /etc/box-down.sh <<EOF
exec > /dev/console 2>&1
# The init's loop first: it starts nothing again once it has said so.
i=0
while [ ! -e /tmp/down.ack ] && [ \$i -lt 100 ]; do sleep 0.1; i=\$((i + 1)); done
self=\$\$
for sig in TERM KILL; do
  for p in /proc/[0-9]*; do
    pid=\${p#/proc/}
    [ "\$pid" -le 1 ] || [ "\$pid" = "\$self" ] && continue
    grep -q . "\$p/cmdline" 2>/dev/null || continue
    kill -\$sig "\$pid" 2>/dev/null
  done
  sleep 1
done
echo "@@BOX \$(cut -d' ' -f1 /proc/uptime) saving" > /dev/console
rm -f /state/persist.tar.new
(cd '$D' && tar -cf /state/persist.tar.new hw headend root/var root/media) &&
  mv /state/persist.tar.new /state/persist.tar
mkdir -p /state/logs
cp '$D'/logs/* /state/logs/ 2>/dev/null
echo "@@BOX \$(cut -d' ' -f1 /proc/uptime) saved" > /dev/console
umount /state
poweroff -f
EOF

# -- the control server for the host
httpd -p 10.0.2.15:8080 -h /www || fail "the control server did not start"
say "control"

counters() { echo "$(cat /sys/kernel/debug/mips/unaligned_instructions) $(cat /sys/kernel/debug/mips/fpuemustats/emulated)"; }
echo "$(now) $(counters)" > "$D/run/counters.start"

hw() { "$B/bin/hwsim" --state "$D/hw" "$@"; }
step() { echo "$*" > "$D/run/step"; say "step $*"; }

# -- provisioning, as for a host box, once: each folder marked complete last
serial_default=VO01-0000012345
if [ ! -e "$D/headend/.provisioned" ]; then
  step "provisioning the head-end"
  rm -rf "$D/headend"
  mkdir -p "$D/headend/software" "$D/headend/www/BoxAdmin"
  serial=$(cat /state/run/serial 2>/dev/null || echo $serial_default)
  "$B/bin/bootserver" provision --db "$D/headend/boxes.db" --keys "$D/headend" "$serial:3" \
    > "$D/logs/provision.log" 2>&1 || fail "provisioning the box at the head-end"
  head -c 150000 /dev/urandom > "$D/headend/software/portal.bin"
  echo "body { background: #3311ee; color: white; }" > "$D/headend/software/skin.css"
  echo "$serial" > "$D/headend/serial"
  : > "$D/headend/.provisioned"
fi
serial=$(cat "$D/headend/serial")
mkdir -p "$D/root/etc/vbc"
cp "$D/headend/$serial.key" "$D/root/etc/vbc/box.key"
chmod 600 "$D/root/etc/vbc/box.key"
cat > "$D/headend/www.conf" <<EOF
server.document-root = "$D/headend/www"
server.bind = "127.0.0.1"
server.port = 80
server.errorlog = "$D/logs/headend-www-error.log"
EOF
if [ ! -e "$D/hw/.provisioned" ]; then
  step "provisioning the hardware"
  rm -rf "$D/hw"
  hw init || fail "hwsim init"
  for dev in video0 video1 audio0 audio1 vsync fb0 fb1; do
    hw add "/dev/$dev" kernelhost "name=$dev" || fail "hwsim add /dev/$dev"
  done
  hw add /proc/driver/vsync kernelhost name=proc-vsync || fail "hwsim add /proc/driver/vsync"
  system=$(cat /state/run/system 2>/dev/null || echo PAL)
  hw -- paramtool -i -w serial -v "$serial" -update-default >> "$D/logs/provision.log" 2>&1 \
    || fail "paramtool: the parameter area"
  for fv in mac=00:1a:2b:3c:4d:5e "system=$system" video=composite dhcpvendor=velaone-sim; do
    hw -- paramtool -w "${fv%%=*}" -v "${fv#*=}" -update-default >> "$D/logs/provision.log" 2>&1 \
      || fail "paramtool: $fv"
  done
  : > "$D/hw/.provisioned"
fi

# -- the head-end (the operator's side, paced: it sends only while a box has joined)
start_headend() {
  rm -f "$D/run/headend.ready"
  set -- --db "$D/headend/boxes.db" --sap 239.255.0.1:4000 --sap-interval 200 --rate 20000 \
    --extra-serials 200 --www "$D/headend/www" --ready "$D/run/headend.ready" \
    --software "apps/portal.bin=$D/headend/software/portal.bin" \
    --software "skin.css=$D/headend/software/skin.css"
  for v in $(cat "$D/headend/versions" 2>/dev/null); do
    set -- "$@" --version "$v"
  done
  "$B/bin/bootserver" serve "$@" >> "$D/logs/headend.log" 2>&1 &
  echo $! > "$D/run/headend.pid"
  i=0
  while [ ! -e "$D/run/headend.ready" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  [ -e "$D/run/headend.ready" ]
}
start_www() {
  /usr/sbin/lighttpd -D -f "$D/headend/www.conf" >> "$D/logs/headend-www.log" 2>&1 &
  echo $! > "$D/run/headend-www.pid"
}
step "starting the head-end"
start_headend || fail "the head-end did not start: $(tail -n 1 "$D/logs/headend.log")"
start_www

# -- the box's own start-up, under the hardware simulation
say "rcS"
echo "$(now) $(counters)" > "$D/run/counters.rcs"
# The head-end's own share of the boot's FP emulations (it is the simulation, not the box).
"$B/bin/emucount" 3600 "$(cat "$D/run/headend.pid")" > "$D/run/emucount.boot" 2>&1 &
counting=$!
hw -- sh "$D/root/etc/init.d/rcS" >> "$D/logs/rcS.log" 2>&1
echo "$(now) $(counters)" > "$D/run/counters.ready"
kill "$counting"
wait "$counting"
say "boot $(cat "$D/run/boot" 2>/dev/null)"

# -- supervision: each long-running process that ended is started again (the daemons through
# wardend, as the start scripts do), and what the init sees goes to run/health.
pid_of() {
  case "$1" in
    remoted|ptrsim)
      ipcsend wardend: "cmd=query&get=stats" 2>&1 | tr '&' '\n' | sed -n "s/^$1=\([0-9][0-9]*\),.*/\1/p" ;;
    lighttpd)
      for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = /usr/sbin/lighttpd ] &&
          tr '\0' ' ' < "$p/cmdline" | grep -q "$D/root/etc/lighttpd.conf" && echo "${p#/proc/}" && break
      done ;;
    *) cat "$D/run/$1.pid" 2>/dev/null ;;
  esac
}
alive() { [ -n "$1" ] && [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
if [ "$(cat "$D/run/boot" 2>/dev/null)" != ok ]; then
  say "the boot failed"
  while [ ! -e /tmp/down ]; do sleep 1; done
  : > /tmp/down.ack
  while :; do sleep 3600; done
fi
while :; do
  problem=
  {
    echo "time $(date +%s)"
    for n in headend headend-www kernelhost wardend inputview remoted ptrsim lighttpd; do
      pid=$(pid_of "$n")
      if alive "$pid"; then
        echo "$n $pid running"
      else
        echo "$n 0 ended; restarting"
        problem="$problem $n"
      fi
    done
    [ -n "$problem" ] && echo "problem restarting:$problem"
  } > "$D/run/health.tmp"
  mv "$D/run/health.tmp" "$D/run/health"
  for n in $problem; do
    say "restart $n"
    case "$n" in
      headend) start_headend ;;
      headend-www) start_www ;;
      kernelhost|wardend) say "the box's $n ended: the box is broken until the next up" ;;
      *) BOX_RESTART=1 hw -- sh -c '. "$VELA_ROOT/etc/init.d/functions"; start_daemon "$1"' sh "$n" \
           >> "$D/logs/init.log" 2>&1 ;;
    esac
  done
  [ -e /tmp/down ] && break
  sleep 1
done
: > /tmp/down.ack
# pid 1 never ends (the kernel would panic): `down` powers the guest off.
while :; do sleep 3600; done
