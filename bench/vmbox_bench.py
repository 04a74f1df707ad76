#!/usr/bin/env python3
"""The box on its own processor beside the box on this PC, in one run (a fresh state folder for
each; the host box runs the release build, the VM box the mipsel build on an emulated MIPS32
without FPU, one CPU):

  up        `box.sh up` to ready (first boot, provisioning included), and a second `up` from the
            saved state (an unchanged boot)
  key       from the start of the IR play to the press record on the browser's side (measured
            inside each box: the host's press() and log, the guest's control CGI)
  screen    `box.sh screen`: the TV as a PNG on the host (in the VM: tvscreen emulated, the
            picture through the forwarded port)
  memory    resident and proportional set sizes of the box's own processes (the programs of the
            box and of its simulation, lighttpd; not the host's Python init or console)
  counters  the MIPS kernel's unaligned-access fix-ups and FP emulations over the boot (rcS),
            over each key press and over 10 s of an idle box; the kernel counts them for the whole
            guest, and the box is all that runs there

usage: bench/vmbox_bench.py [--keys N]   (default 5 presses)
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
import vmbox  # noqa: E402

BOX = [sys.executable, os.path.join(SRC, "sim", "box", "box.py")]


def run(args, state):
    t0 = time.monotonic()
    r = subprocess.run(BOX + args + ["--state", state], capture_output=True, text=True)
    took = time.monotonic() - t0
    if r.returncode != 0:
        sys.exit("box.sh %s failed: %s" % (" ".join(args), (r.stdout + r.stderr).strip()))
    return took, r.stdout


def host_memory(state):
    """[(name, rss_kb, pss_kb)] of the host box's own programs."""
    found = []
    for pid in boxlib.pids_of(state):
        try:
            exe = os.readlink("/proc/%d/exe" % pid)
            with open("/proc/%d/status" % pid) as f:
                rss = int([l for l in f if l.startswith("VmRSS:")][0].split()[1])
            with open("/proc/%d/smaps_rollup" % pid) as f:
                pss = sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except (OSError, IndexError):
            continue
        if "python" in os.path.basename(exe) or os.path.basename(exe) in ("sh", "dash", "bash", "unshare"):
            continue
        found.append((os.path.basename(exe), rss, pss))
    return found


def host_key_ms(state, n):
    box = boxlib.Box(state)
    keys = boxlib.load_keys(box.root)
    log = os.path.join(box.logs, "input.log")
    out = []
    for _ in range(n):
        start = boxlib.file_size(log)
        t0 = time.monotonic()
        boxlib.press(box, keys, "KEY_OK")
        while "irremote KEY_OK press" not in boxlib.read_from(log, start):
            time.sleep(0.002)
        out.append((time.monotonic() - t0) * 1000)
        time.sleep(0.5)
    return out


def vm_key(vm, n):
    ms, unal, fpe = [], [], []
    for _ in range(n):
        answer = vm.call("key", name="KEY_OK", hold=1).decode()
        words = answer.split()
        ms.append(float(answer.split("record ")[1].split(" s")[0]) * 1000)
        c = words[words.index("counters") + 1:]
        unal.append(int(c[2]) - int(c[0]))
        fpe.append(int(c[3]) - int(c[1]))
        time.sleep(0.5)
    return ms, unal, fpe


def med(xs):
    return statistics.median(xs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=5)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vela-vmbench-")
    host, vm_state = os.path.join(work, "host"), os.path.join(work, "vm")
    rows = []
    try:
        up_h, _ = run(["up"], host)
        up_v, _ = run(["up", "--target", "mipsel-vm"], vm_state)
        vm = vmbox.VMBox(vm_state)
        rows.append(("up to ready, first boot", "%.1f s" % up_h, "%.1f s" % up_v, "%.0f x" % (up_v / up_h)))
        kh = host_key_ms(host, a.keys)
        kv, unal, fpe = vm_key(vm, a.keys)
        rows.append(("key: IR play start to the press record (median of %d)" % a.keys,
                     "%.0f ms" % med(kh), "%.0f ms" % med(kv), "%.1f x" % (med(kv) / med(kh))))
        png = os.path.join(work, "tv.png")
        sh = [run(["screen", png], host)[0] for _ in range(3)]
        sv = [run(["screen", png], vm_state)[0] for _ in range(3)]
        rows.append(("`box.sh screen` (median of 3)", "%.2f s" % med(sh), "%.2f s" % med(sv),
                     "%.1f x" % (med(sv) / med(sh))))
        mh = host_memory(boxlib.Box(host).state)
        stats = vm.stats()
        # The long-running ones: not a tool the init's or the CGI's look ran at that moment.
        mv = [(n, r, p) for _, n, r, p in stats["processes"] if n not in ("ipcsend", "hwsim", "tvscreen")]
        rows.append(("memory of the box's processes: RSS / PSS (%d / %d processes)" % (len(mh), len(mv)),
                     "%.1f / %.1f MB" % (sum(r for _, r, _ in mh) / 1024, sum(p for _, _, p in mh) / 1024),
                     "%.1f / %.1f MB" % (sum(r for _, r, _ in mv) / 1024, sum(p for _, _, p in mv) / 1024),
                     "of the guest's %.0f MB" % (int(stats["memtotal_kb"][0]) / 1024)))
        rcs, ready = stats["rcs"], stats["ready"]
        rows.append(("VM: unaligned fix-ups / FP emulations over the boot (rcS, %.1f s), whole guest"
                     % (float(ready[0]) - float(rcs[0])), "", "%d / %d" % (int(ready[1]) - int(rcs[1]),
                                                                        int(ready[2]) - int(rcs[2])), ""))
        he = [w.split("=")[1] for w in stats.get("headend_boot", []) if w.startswith("fp_emulations=")]
        rows.append(("VM: of which the head-end's (the simulation's) FP emulations", "", he[0] if he else "?", ""))
        rows.append(("VM: the same per key press, whole guest: the play's tools included (median)", "", "%d / %d" % (med(unal), med(fpe)), ""))
        # Per program (the kernel's per-thread emulation and alignment fault events): the
        # box's long-running programs over 10 s idle, and over a key press.
        per_idle = vm.call("emucount", hold=10, timeout=60).decode().splitlines()
        per_key = vm.call("emucount", hold=3, name="KEY_OK", timeout=60).decode().splitlines()
        for title, lines in (("idle 10 s", per_idle), ("a key press", per_key)):
            progs = [l.split() for l in lines if "fp_emulations=" in l]
            rows.append(("VM: FP emulations / unaligned fix-ups per program, %s" % title, "",
                         ", ".join("%s %s / %s" % (w[1], w[2].split("=")[1], w[3].split("=")[1]) for w in progs), ""))
        s0 = vm.stats()
        time.sleep(10)
        s1 = vm.stats()
        rows.append(("VM: unaligned fix-ups / FP emulations over 10 s of the idle box, whole guest", "",
                     "%d / %d" % (int(s1["counters"][0]) - int(s0["counters"][0]),
                                  int(s1["counters"][1]) - int(s0["counters"][1])), ""))
        run(["down"], host)
        d_v, _ = run(["down"], vm_state)
        up2_h, _ = run(["up"], host)
        up2_v, out = run(["up", "--target", "mipsel-vm"], vm_state)
        rows.append(("up to ready, second boot (%s)" % out.split("(boot: ")[1].split(")")[0],
                     "%.1f s" % up2_h, "%.1f s" % up2_v, "%.0f x" % (up2_v / up2_h)))
        rows.append(("VM: `down` (save the persistent part, power off)", "", "%.1f s" % d_v, ""))
        print("per process in the VM (RSS kB):", ", ".join("%s %d" % (n, r) for n, r, _ in sorted(mv)))
        print("per process on the host (RSS kB):", ", ".join("%s %d" % (n, r) for n, r, _ in sorted(mh)))
    finally:
        for s in (host, vm_state):
            subprocess.run(BOX + ["down", "--state", s], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("| figure | host box (release, x86-64) | VM box (mipsel, MIPS32 emulated) | VM / host |")
    print("|---|---|---|---|")
    for r in rows:
        print("| %s |" % " | ".join(r))


if __name__ == "__main__":
    main()
