#!/usr/bin/env python3
"""What idle whole boxes cost this machine: N boxes brought up with `box.py up` (each in a state
folder of its own, with its head-end, kernel host, daemons, web server and console), left alone
for a few seconds, then the CPU time (user + system) of every process of each box (its console
included) over a measured window, as a share of one core, per box and for all of them; the
processes that cost the most are named. Beside it, in the same run, the same measure of one
process that spins for the window (a core's worth), as the reference the shares are taken of.

With --shared the boxes after the first share the first one's head-end (box.sh up --headend),
each with its own serial: each one's `up` is reported against the first box's `up`, and the
head-end's datagrams a second while the boxes come up and while they are idle.

usage: bench/idle_box.py [--build DIR] [--seconds S] [--shared] [N...]   (default N: 1 20; S: 10)
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SRC, "sim", "box"))
import box as boxlib  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")


def ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError):
        return None


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def processes(box):
    """{pid: name} of a box's processes and its console."""
    found = {pid: comm(pid) for pid in boxlib.pids_of(box.state)}
    console = box.read("run", "console.pid")
    if console.isdigit():
        found[int(console)] = "console"
    return found


def cpu_over(pids, seconds):
    """{pid: CPU seconds} over the window, for the processes that lived through it."""
    before = {p: ticks(p) for p in pids}
    time.sleep(seconds)
    used = {}
    for p, t in before.items():
        after = ticks(p)
        if t is not None and after is not None:
            used[p] = (after - t) / HZ
    return used


def spin(seconds):
    """A process that spins for the window: a core's worth of CPU as this machine gives it."""
    p = subprocess.Popen([sys.executable, "-c", "import time\nend = time.monotonic() + %f\n"
                          "while time.monotonic() < end: pass" % (seconds + 1)])
    time.sleep(0.5)
    used = cpu_over([p.pid], seconds)
    p.wait()
    return used.get(p.pid, 0.0)


def datagrams(box):
    """UDP datagrams sent so far in the network namespace of the box's init."""
    with open("/proc/%s/net/snmp" % box.read("run", "init.pid")) as f:
        rows = [l.split() for l in f if l.startswith("Udp:")]
    return int(rows[1][rows[0].index("OutDatagrams")])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build", "release"))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--shared", action="store_true", help="the boxes share the first one's head-end")
    ap.add_argument("counts", nargs="*", type=int, default=[1, 20])
    a = ap.parse_args()
    env = dict(os.environ, VELA_BOX_BUILD=os.path.abspath(a.build))
    work = tempfile.mkdtemp(prefix="vela-idle-")
    boxes, ups = [], []
    try:
        core = spin(a.seconds)
        print("reference: a spinning process used %.2f s of CPU in %.0f s (one core: 100%%)" % (core, a.seconds))
        for n in sorted(set(a.counts)):
            first = len(boxes)
            sent0 = datagrams(boxes[0]) if boxes and a.shared else None
            started = time.monotonic()
            while len(boxes) < n:
                state = os.path.join(work, "b%d" % len(boxes))
                shared = ["--headend", boxes[0].state] if a.shared and boxes else []
                t0 = time.monotonic()
                r = subprocess.run([sys.executable, os.path.join(SRC, "sim", "box", "box.py"), "up", "--state", state]
                                   + shared, env=env, capture_output=True, text=True, timeout=300)
                ups.append(time.monotonic() - t0)
                boxes.append(boxlib.Box(state, a.build))
                if r.returncode != 0:
                    raise SystemExit("box %d did not come up: %s" % (len(boxes), (r.stdout + r.stderr).strip()))
                if sent0 is None and a.shared:
                    sent0, started = datagrams(boxes[0]), time.monotonic()
            if a.shared and n > first and len(ups) > 1:
                later = ups[max(first, 1):]
                print("N=%-3d `up` of a box sharing the head-end: median %.2f s, slowest %.2f s, against the "
                      "first box's %.2f s: %.2f x, %.2f x; head-end %.0f datagrams/s while they came up"
                      % (n, statistics.median(later), max(later), ups[0], statistics.median(later) / ups[0],
                         max(later) / ups[0], (datagrams(boxes[0]) - sent0) / (time.monotonic() - started)))
            time.sleep(3)  # the boot's last work (screen, console's first look) is over
            idle0 = datagrams(boxes[0])
            procs = {}
            owner = {}
            for i, b in enumerate(boxes):
                for pid, name in processes(b).items():
                    procs[pid] = name
                    owner[pid] = i
            used = cpu_over(list(procs), a.seconds)
            idle_rate = (datagrams(boxes[0]) - idle0) / a.seconds
            per_box = [sum(t for p, t in used.items() if owner[p] == i) for i in range(n)]
            share = lambda t: 100.0 * t / core
            names = {}
            for p, t in used.items():
                names[procs[p]] = names.get(procs[p], 0.0) + t
            top = ", ".join("%s %.2f%%" % (k, share(v) / n) for k, v in
                            sorted(names.items(), key=lambda kv: -kv[1])[:4])
            print("N=%-3d idle boxes: %.2f%% of a core together; a box %.2f%% (median), %.2f%% (most); "
                  "a box's costliest: %s; %s %.0f datagrams/s"
                  % (n, share(sum(per_box)), share(statistics.median(per_box)), share(max(per_box)), top,
                     "their head-end" if a.shared else "the first box's head-end", idle_rate))
    finally:
        for b in boxes:
            subprocess.run([sys.executable, os.path.join(SRC, "sim", "box", "box.py"), "down", "--state", b.state],
                           env=env, capture_output=True, timeout=120)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
