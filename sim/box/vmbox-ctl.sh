#!/bin/sh
# The control point of a box in the MIPS VM: a CGI of busybox httpd on the guest's network card,
# reached by the host only through its forwarded loopback port (sim/box/vmbox.py). It answers
# only requests that carry the token the host wrote into the state folder (which only the
# folder's owner can read), so another page or user on the host can neither steer nor read the
# box. Every value of a request is checked against a fixed set of characters before use and is
# only ever an argument, never shell text.
#   ?t=TOKEN&cmd=ready                 the boot's result ("ok", "failed: ...") or "starting: STEP"
#   ?t=TOKEN&cmd=status                the init's view, the parameters and the devices
#   ?t=TOKEN&cmd=key&name=KEY_X[&hold=N]   a key pressed on the remote, checked to reach the browser
#   ?t=TOKEN&cmd=frames&f=FRAMES       IR frames of the keyboard or pointer (irencode's words
#                                      joined by ".", frames by "_") played into the receiver
#   ?t=TOKEN&cmd=screen                the TV as PNG
#   ?t=TOKEN&cmd=page                  the box's status page (wardend's daemons) from its web server
#   ?t=TOKEN&cmd=logs[&name=NAME]      the logs' names, or one log
#   ?t=TOKEN&cmd=stats                 memory of the box's processes and the kernel's counters
#   ?t=TOKEN&cmd=emucount&hold=S[&name=KEY]   FP emulations and unaligned fix-ups per program
#                                      over S seconds (with KEY pressed meanwhile)
#   ?t=TOKEN&cmd=down                  the persistent part back to the state folder, then power off
. /etc/box.env
R=$VELA_ROOT

reply() {  # STATUS TEXT
  printf 'Status: %s\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n\r\n%s\n' "$1" "$2"
  exit 0
}

t= cmd= name= hold=1 frames=
set -f  # the request's words are never file patterns
IFS='&'
for kv in $QUERY_STRING; do
  k=${kv%%=*} v=${kv#*=}
  case "$v" in *[!A-Za-z0-9_.-]*) reply "400 Bad Request" "bad value" ;; esac
  case "$k" in
    t) t=$v ;; cmd) cmd=$v ;; name) name=$v ;; hold) hold=$v ;; f) frames=$v ;;
  esac
done
unset IFS
[ ${#name} -le 64 ] || reply "400 Bad Request" "name too long"
[ -n "$t" ] && [ "$t" = "$(cat "$D/run/token")" ] || reply "403 Forbidden" "no"

now() { cut -d' ' -f1 /proc/uptime; }
counters() { echo "$(cat /sys/kernel/debug/mips/unaligned_instructions) $(cat /sys/kernel/debug/mips/fpuemustats/emulated)"; }
hw() { "$BOX_SIM/hwsim" --state "$BOX_HW" "$@"; }
# One sender of IR light at a time, held until the request ends. busybox here has no flock: a
# folder made is the lock; one left by a request that was cut short is taken over after 10 s.
ir_lock() {
  i=0
  until mkdir "$BOX_RUN/ir.lock" 2>/dev/null; do
    i=$((i + 1))
    [ $i -ge 200 ] && break
    sleep 0.05
  done
  trap 'rmdir "$BOX_RUN/ir.lock" 2>/dev/null' EXIT
}

case "$cmd" in
  ready)
    if [ -f /tmp/boot-early ]; then reply "200 OK" "$(cat /tmp/boot-early)"; fi
    b=$(cat "$BOX_RUN/boot" 2>/dev/null)
    [ -n "$b" ] || b="starting: $(cat "$BOX_RUN/step" 2>/dev/null)"
    reply "200 OK" "$b
kind $(cat "$BOX_RUN/boot-kind" 2>/dev/null)
serial $(cat "$D/headend/serial" 2>/dev/null)"
    ;;
  status)
    problem=$(sed -n 's/^problem //p' "$BOX_RUN/health" 2>/dev/null)
    [ "$(cat "$BOX_RUN/boot" 2>/dev/null)" = ok ] || problem="boot: $(cat "$BOX_RUN/boot" 2>/dev/null || echo starting)"
    out="boot:     $(cat "$BOX_RUN/boot" 2>/dev/null || echo "starting: $(cat "$BOX_RUN/step" 2>/dev/null)") ($(cat "$BOX_RUN/boot-kind" 2>/dev/null || echo -))
params:   $(cat "$BOX_RUN/params" 2>/dev/null)
wardend:  tick ${VELA_WARDEND_TICK_MS:+$VELA_WARDEND_TICK_MS ms (test timing)}${VELA_WARDEND_TICK_MS:-10 s}
processes:
$(grep -v -e '^time' -e '^problem' "$BOX_RUN/health" 2>/dev/null | awk '{ printf "  %-12s %-8s %s %s\n", $1, ($2 == 0 ? "-" : $2), $3, $4 }')
health:   ${problem:+BROKEN: }${problem:-ok}
hardware: (hwsim show, in the guest)
$(hw show 2>&1 | grep -v '^ ' | sed 's/^/  /')"
    reply "200 OK" "$out"
    ;;
  key)
    case "$name" in ""|*[!A-Z0-9_]*) reply "400 Bad Request" "no key $name" ;; esac
    case "$hold" in ""|*[!0-9]*) reply "400 Bad Request" "bad hold" ;; esac
    [ "$hold" -ge 1 ] && [ "$hold" -le 100 ] || reply "400 Bad Request" "hold: 1 to 100 frames"
    keys=$R/share/remoted/remote.keys
    grep -q "^$name[[:space:]]" "$keys" || reply "400 Bad Request" "no key $name"
    [ "$(cat "$BOX_RUN/boot" 2>/dev/null)" = ok ] || reply "409 Conflict" "the box is not up"
    # RC5's toggle bit flipped on each new press, under the IR lock.
    ir_lock
    toggle=$((1 - $(cat "$BOX_RUN/toggle" 2>/dev/null || echo 0)))
    echo $toggle > "$BOX_RUN/toggle"
    log=$BOX_LOGS/input.log
    start=$(wc -c < "$log")
    c0=$(counters)
    t0=$(now)
    "$BOX_SIM/irencode" --key "$name" --keys "$keys" --toggle $toggle --repeat "$hold" |
      "$BOX_SIM/irplay" --state "$BOX_HW" > /tmp/irplay.err 2>&1 || reply "500 Error" "irplay: $(cat /tmp/irplay.err)"
    t1=$(now)
    i=0
    until tail -c +$((start + 1)) "$log" | grep -q "^irremote $name press"; do
      i=$((i + 1))
      [ $i -ge 200 ] && reply "504 Timeout" "$name was sent but did not reach the browser's input"
      sleep 0.05
    done
    t2=$(now)
    c1=$(counters)
    reply "200 OK" "pressed $name
played $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b-a}') s, record $(awk -v a="$t0" -v b="$t2" 'BEGIN{printf "%.2f", b-a}') s after the play started
counters $c0 $c1"
    ;;
  page)
    # The box's status page, as the browser sees it through the box's web server.
    printf 'Status: 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n\r\n'
    # (busybox's wget here ends on a fault: the request by nc, its body after the blank line.)
    printf 'GET /cgi-bin/wardend.cgi?cmd=query&get=parameters=daemons HTTP/1.0\r\nHost: localhost\r\n\r\n' |
      nc -w 10 127.0.0.1 8081 | sed '1,/^\r*$/d'
    exit 0
    ;;
  frames)
    # IR frames of the keyboard or the pointer, as irencode's arguments: words joined by ".",
    # frames by "_" (built on the host by irinput.py), played as one under the IR lock.
    [ ${#frames} -le 4000 ] || reply "400 Bad Request" "too many frames at once"
    [ "$(cat "$BOX_RUN/boot" 2>/dev/null)" = ok ] || reply "409 Conflict" "the box is not up"
    ir_lock
    n=0
    : > /tmp/frames.$$
    IFS=_
    for frame in $frames; do
      IFS=.
      # shellcheck disable=SC2086
      "$BOX_SIM/irencode" $frame >> /tmp/frames.$$ 2> /tmp/frames.$$.err ||
        { e=$(head -n 1 /tmp/frames.$$.err); rm -f /tmp/frames.$$ /tmp/frames.$$.err; reply "400 Bad Request" "irencode: $e"; }
      n=$((n + 1))
      IFS=_
    done
    unset IFS
    "$BOX_SIM/irplay" --state "$BOX_HW" < /tmp/frames.$$ > /tmp/frames.$$.err 2>&1 ||
      { e=$(cat /tmp/frames.$$.err); rm -f /tmp/frames.$$ /tmp/frames.$$.err; reply "500 Error" "irplay: $e"; }
    rm -f /tmp/frames.$$ /tmp/frames.$$.err
    reply "200 OK" "played $n frames"
    ;;
  screen)
    f=/tmp/screen.$$.png
    if hw -- "$BOX_SIM/tvscreen" "$f" > /tmp/screen.$$.err 2>&1; then
      printf 'Status: 200 OK\r\nContent-Type: image/png\r\nCache-Control: no-store\r\n\r\n'
      cat "$f"
      rm -f "$f" /tmp/screen.$$.err
      exit 0
    fi
    e=$(cat /tmp/screen.$$.err)
    rm -f "$f" /tmp/screen.$$.err
    reply "500 Error" "tvscreen: $e"
    ;;
  logs)
    if [ -z "$name" ]; then
      reply "200 OK" "$(ls "$BOX_LOGS" | sed 's/\.log$//')"
    fi
    [ -f "$BOX_LOGS/$name.log" ] || reply "404 Not Found" "no log $name (box.sh logs lists them)"
    printf 'Status: 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n'
    cat "$BOX_LOGS/$name.log"
    ;;
  stats)
    out=""
    for p in /proc/[0-9]*; do
      pid=${p#/proc/}
      exe=$(readlink "$p/exe" 2>/dev/null) || continue
      case "$exe" in "$D"/*|"$BOX_SIM"/*|/usr/sbin/lighttpd) ;; *) continue ;; esac
      rss=$(sed -n 's/^VmRSS:[^0-9]*\([0-9]*\).*/\1/p' "$p/status")
      pss=$(awk '/^Pss:/ { s += $2 } END { print s + 0 }' "$p/smaps_rollup" 2>/dev/null)
      out="$out
process $pid ${exe##*/} rss_kb=$rss pss_kb=$pss"
    done
    reply "200 OK" "uptime $(now)
counters $(counters)
start $(cat "$BOX_RUN/counters.start" 2>/dev/null)
rcs $(cat "$BOX_RUN/counters.rcs" 2>/dev/null)
ready $(cat "$BOX_RUN/counters.ready" 2>/dev/null)
headend_boot $(cat "$BOX_RUN/emucount.boot" 2>/dev/null)
memtotal_kb $(sed -n 's/^MemTotal:[^0-9]*\([0-9]*\).*/\1/p' /proc/meminfo)
memavailable_kb $(sed -n 's/^MemAvailable:[^0-9]*\([0-9]*\).*/\1/p' /proc/meminfo)$out"
    ;;
  emucount)
    # The FP emulations and unaligned fix-ups of each of the box's programs over SECONDS
    # (name=KEY: with that key pressed meanwhile).
    case "$hold" in ""|*[!0-9]*) reply "400 Bad Request" "bad seconds" ;; esac
    [ "$hold" -ge 1 ] && [ "$hold" -le 60 ] || reply "400 Bad Request" "seconds: 1 to 60"
    pids=
    for p in /proc/[0-9]*; do
      exe=$(readlink "$p/exe" 2>/dev/null) || continue
      case "$exe" in "$D"/*|"$BOX_SIM"/*|/usr/sbin/lighttpd) pids="$pids ${p#/proc/}" ;; esac
    done
    "$BOX_SIM/emucount" "$hold" $pids > /tmp/emucount.$$ 2>&1 &
    counting=$!
    if [ -n "$name" ]; then
      sleep 0.5
      QUERY_STRING="t=$t&cmd=key&name=$name" /www/cgi-bin/ctl > /tmp/emukey.$$ 2>&1
    fi
    wait $counting
    out=$(cat /tmp/emucount.$$ /tmp/emukey.$$ 2>/dev/null)
    rm -f /tmp/emucount.$$ /tmp/emukey.$$
    reply "200 OK" "$out"
    ;;
  down)
    # Answered first; the init's loop ends, the box's processes end, the persistent part goes
    # back as one archive renamed into place, and the guest powers off.
    : > /tmp/down
    printf 'Status: 200 OK\r\nContent-Type: text/plain\r\n\r\npowering off\n'
    exec > /dev/null 2>&1 < /dev/null
    setsid sh /etc/box-down.sh &
    exit 0
    ;;
  *) reply "400 Bad Request" "no command $cmd" ;;
esac
