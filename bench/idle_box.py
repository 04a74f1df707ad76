#!/usr/bin/env python3
"""What idle whole boxes cost this machine: N boxes brought up with `box.py up` (each in a state
folder of its own, with its head-end, kernel host, daemons, web server and console), left alone
for a few seconds, then the CPU time (user + system) of every process of each box (its console
included) over a measured window, as a share of one core, per box and for all of them; the
processes that cost the most are named. Beside it, in the same run, the same measure of one
process that spins for the window (a core's worth), as the reference the shares are taken of.

usage: bench/idle_box.py [--build DIR] [--seconds S] [N...]   (default N: 1 20; S: 10)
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build", "release"))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("counts", nargs="*", type=int, default=[1, 20])
    a = ap.parse_args()
    env = dict(os.environ, VELA_BOX_BUILD=os.path.abspath(a.build))
    work = tempfile.mkdtemp(prefix="vela-idle-")
    boxes = []
    try:
        core = spin(a.seconds)
        print("reference: a spinning process used %.2f s of CPU in %.0f s (one core: 100%%)" % (core, a.seconds))
        for n in sorted(set(a.counts)):
            while len(boxes) < n:
                state = os.path.join(work, "b%d" % len(boxes))
                r = subprocess.run([sys.executable, os.path.join(SRC, "sim", "box", "box.py"), "up", "--state", state],
                                   env=env, capture_output=True, text=True, timeout=300)
                boxes.append(boxlib.Box(state, a.build))
                if r.returncode != 0:
                    raise SystemExit("box %d did not come up: %s" % (len(boxes), (r.stdout + r.stderr).strip()))
            time.sleep(3)  # the boot's last work (screen, console's first look) is over
            procs = {}
            owner = {}
            for i, b in enumerate(boxes):
                for pid, name in processes(b).items():
                    procs[pid] = name
                    owner[pid] = i
            used = cpu_over(list(procs), a.seconds)
            per_box = [sum(t for p, t in used.items() if owner[p] == i) for i in range(n)]
            share = lambda t: 100.0 * t / core
            names = {}
            for p, t in used.items():
                names[procs[p]] = names.get(procs[p], 0.0) + t
            top = ", ".join("%s %.2f%%" % (k, share(v) / n) for k, v in
                            sorted(names.items(), key=lambda kv: -kv[1])[:4])
            print("N=%-3d idle boxes: %.2f%% of a core together; a box %.2f%% (median), %.2f%% (most); "
                  "a box's costliest: %s" % (n, share(sum(per_box)), share(statistics.median(per_box)),
                                             share(max(per_box)), top))
    finally:
        for b in boxes:
            subprocess.run([sys.executable, os.path.join(SRC, "sim", "box", "box.py"), "down", "--state", b.state],
                           env=env, capture_output=True, timeout=120)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
