#!/usr/bin/env python3
"""The whole box under faults, each figure beside a reference measured in the same run, and the
counts that must stay 0 for a box that never needs a person to recover:

  sweep     power cuts at random moments of an updated boot (new configuration, new portal.bin):
            every process of the box killed at once, at a moment drawn uniformly over 1.2 times
            an uncut updated boot; then a plain `up`, which must come up whole (every listed
            file there and true to its MD5, no partial download left) and name the right boot
            kind. Reports where the cuts fell (start-up step, during a download) and the
            recovery's time against an uncut updated boot's.
  recovery  a hung (SIGSTOP) or dead (SIGKILL) remoted to a registered replacement that takes
            a key, with wardend's own timings and with the test tick; a hung wardend to a new
            one that answers. Median and max per case. A remoted is hung only once it has run
            longer than the init's start grace (box.py's START_WAIT).
  faults    each head-end fault: `up` to the failure on the TV (or to ready, for the faults a
            box boots through), the reason `up` gave, and the next plain boot, against a plain
            boot in the same run.

usage: bench/box_faults.py [--cuts N] [--rounds R] [--build DIR] [--only sweep|recovery|faults]
                           [--seed S]
Exit status 1 when a count that must be 0 is not: a stranded box, a partial file left, a wrong
boot kind after the first cut, a daemon not replaced, a boot after a head-end fault that fails.
CI runs it with few cuts (--cuts 12 --rounds 1) as a check.
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SRC, "sim", "box"))
import box as boxlib  # noqa: E402

BOX = [sys.executable, os.path.join(SRC, "sim", "box", "box.py")]
TEST_TICK = 200  # ms: the tick the box's tests give wardend
CUT_SPREAD = 1.2  # cuts fall uniformly over this many times an uncut updated boot
# The size of each new portal.bin (the first boot's is 150 kB): its download, at the head-end's
# rate, takes a part of the boot that cuts at random moments do hit, and leaves a .part file.
PORTAL_SIZE = 4000000
REPLACE_TIMEOUT = 180  # s a replacement may take before it counts as missing
# The start-up's steps in their order (run/step), for the table of where the cuts fell.
STEPS = ("(before the start scripts)", "reading the factory parameters", "loading the kernel modules",
         "setting up the video path", "starting wardend", "booting from the head-end",
         "fetching the software", "starting the daemons", "ready")
# The recovery cases, in the order each round takes them.
CASES = ("remoted hung", "remoted killed", "wardend hung")
KINDS = {(False, False): "unchanged", (True, False): "configuration updated",
         (False, True): "software updated", (True, True): "configuration and software updated"}


class Bench:
    """The state folders of this run (each ended with `down` and removed at the end), and the
    box.py commands run on them."""

    def __init__(self, build):
        self.build = build
        self.env = dict(os.environ, VELA_BOX_BUILD=build)
        self.work = tempfile.mkdtemp(prefix="vela-box-faults-")
        self.states = []

    def new_state(self, name):
        state = os.path.join(self.work, name)
        self.states.append(state)
        return boxlib.Box(state, self.build)

    def box(self, box, *args, timeout=300):
        return subprocess.run(BOX + list(args) + ["--state", box.state], env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def up(self, box, *args):
        """`up` timed as a whole: (CompletedProcess, wall seconds, the box's own ready time)."""
        t0 = time.monotonic()
        r = self.box(box, "up", *args)
        wall = time.monotonic() - t0
        return r, wall, ready_time(r.stdout)

    def down(self, box):
        self.box(box, "down", timeout=60)

    def close(self):
        for state in self.states:
            box = boxlib.Box(state, self.build)
            try:
                self.down(box)
            except Exception:
                pass
            boxlib.end_processes(box.state)
        shutil.rmtree(self.work, ignore_errors=True)


# -- small helpers ---------------------------------------------------------------------------
def ready_time(out):
    """The seconds in "box up in X s", or None."""
    if "box up in " not in out:
        return None
    return float(out.split("box up in ", 1)[1].split()[0])


def boot_kind(out):
    return out.split("(boot: ", 1)[1].split(")", 1)[0] if "(boot: " in out else None


def reason(r):
    """The one line a failed `up` gives as its reason."""
    for line in r.stderr.splitlines():
        if line.startswith("box.sh: "):
            return line[len("box.sh: "):]
    return (r.stderr.strip().splitlines() or ["(nothing printed)"])[0]


def md5(path):
    try:
        with open(path, "rb") as f:
            return hashlib.md5(f.read()).hexdigest()
    except OSError:
        return None


def vbc_dir(box):
    return os.path.join(box.root, "var", "vbc")


def snapshot(box):
    """{name: (size, md5)} of every file in the boot's working folder."""
    found = {}
    d = vbc_dir(box)
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        path = os.path.join(d, name)
        if os.path.isfile(path):
            found[name] = (os.path.getsize(path), md5(path))
    return found


def file_list(box):
    """[(name, md5)] of the software the box's configuration lists, or None without one."""
    r = subprocess.run([os.path.join(box.root, "bin", "vbc_xml"), "--filelist",
                        os.path.join(vbc_dir(box), "config.xml")], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return [(w[0], w[2]) for w in (l.split() for l in r.stdout.splitlines()) if len(w) >= 3]


def partial_files(box):
    """Downloads cut short anywhere under root/var (hidden ones too)."""
    found = []
    for folder, _, names in os.walk(os.path.join(box.root, "var")):
        found += [os.path.relpath(os.path.join(folder, n), box.root) for n in names if n.endswith(".part")]
    return sorted(found)


def make_updated(box):
    """The next boot an updated one: new content for portal.bin, and a new configuration
    version (the head-end makes the configuration from the software files)."""
    soft = os.path.join(box.headend, "software", "portal.bin")
    with open(soft + ".new", "wb") as f:
        f.write(os.urandom(PORTAL_SIZE))
    os.replace(soft + ".new", soft)
    versions = dict(l.split("=", 1) for l in box.read("headend", "versions").split() if "=" in l)
    versions["config"] = str(int(versions.get("config", "1")) + 1)
    boxlib.write(os.path.join(box.headend, "versions"),
                 "".join("%s=%s\n" % kv for kv in sorted(versions.items())))


def alive(pid):
    """True until the process has ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def wait_for(check, timeout, step=0.1):
    """check()'s first true result within `timeout` seconds, else None."""
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            return None
        time.sleep(step)


def one_of_each(box):
    """{name: pid} once every long-running process runs once and the watched daemons are
    registered under those pids, else None."""
    named = box.named()
    if any(len(pids) != 1 for pids in named.values()):
        return None
    reg = box.registered()
    if any(reg.get(n) != named[n][0] for n in boxlib.WATCHED):
        return None
    return {n: pids[0] for n, pids in named.items()}


def fmt(xs, unit="s"):
    if not xs:
        return "-"
    return "median %.1f %s, max %.1f %s (%d)" % (statistics.median(xs), unit, max(xs), unit, len(xs))


def section(title):
    print("\n== %s ==" % title, flush=True)


# -- power cuts ------------------------------------------------------------------------------
def power_cut(box, up):
    """Cuts the box's power while `up` (a Popen) runs: every process of the box frozen at once
    (SIGSTOP, again for any child started meanwhile), what the cut left looked at, then every
    one killed. Returns (step, boot result, partial files, .unfinished there, survivors)."""
    frozen = set()
    boxlib.kill(up.pid, signal.SIGSTOP)
    while True:
        new = set(boxlib.pids_of(box.state)) - frozen
        if not new:
            break
        for pid in new:
            boxlib.kill(pid, signal.SIGSTOP)
        frozen |= new
    step = box.read("run", "step")
    try:
        if os.path.getmtime(os.path.join(box.run, "step")) < up.started_at:
            step = ""  # an earlier box's: this one's start scripts had not begun
    except OSError:
        step = ""
    boot = box.read("run", "boot")
    parts = partial_files(box)
    unfinished = os.path.exists(os.path.join(vbc_dir(box), ".unfinished"))
    for pid in frozen | {up.pid}:
        boxlib.kill(pid, signal.SIGKILL)
    up.wait()
    wait_for(lambda: not any(alive(pid) for pid in frozen), 10, 0.02)
    # Anything that escaped the freeze (nothing should) is ended too, and counted.
    survivors = set()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        left = [pid for pid in boxlib.pids_of(box.state) if pid not in frozen]
        if not left:
            break
        survivors |= set(left)
        for pid in left:
            boxlib.kill(pid, signal.SIGKILL)
        time.sleep(0.05)
    return step, boot, parts, unfinished, survivors


def uncut_updated(bench, box):
    """(whole up, ready) seconds of an updated boot without a cut, or None when it failed."""
    make_updated(box)
    r, wall, ready = bench.up(box)
    bench.down(box)
    if r.returncode != 0 or boot_kind(r.stdout) != "configuration and software updated":
        print("an uncut updated boot failed or was not updated: %s"
              % (reason(r) if r.returncode else r.stdout.strip()))
        return None
    return wall, ready


def sweep(bench, cuts, rng):
    section("power cuts during an updated boot (%d cuts)" % cuts)
    box = bench.new_state("sweep")
    r, _, _ = bench.up(box)
    if r.returncode != 0:
        print("the first up failed: %s" % reason(r))
        return 1
    bench.down(box)
    # Uncut updated boots: the cuts' window (their median, as the load of the machine swings)
    # and the recovery's reference.
    refs = [uncut_updated(bench, box) for _ in range(3)]
    if None in refs:
        return 1
    ref_wall = statistics.median(w for w, _ in refs)
    window = CUT_SPREAD * ref_wall
    print("uncut updated boot: up %s as a whole, ready in %s; cuts over [0, %.2f s] of up"
          % (fmt([w for w, _ in refs]), fmt([r for _, r in refs]), window), flush=True)

    results = []
    for i in range(1, cuts + 1):
        make_updated(box)
        at = rng.uniform(0, window)
        started_at = time.time()
        t0 = time.monotonic()
        # The up command carries the box's mark too, so that it and every child of it (the
        # install, the provisioning) are among the box's processes that the cut kills.
        up = subprocess.Popen(BOX + ["up", "--state", box.state], env=dict(bench.env, VELA_BOX_STATE=box.state),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        up.started_at = started_at
        time.sleep(max(0.0, t0 + at - time.monotonic()))
        step, boot, parts, unfinished, survivors = power_cut(box, up)
        before = snapshot(box)
        r, wall, ready = bench.up(box)
        after = snapshot(box)
        listed = file_list(box) or []
        bad_files = [n for n, want in listed if md5(os.path.join(vbc_dir(box), n)) != want]
        left = partial_files(box)
        config_changed = before.get("config.xml", (0, None))[1] != after.get("config.xml", (0, None))[1]
        software_changed = any(before.get(n, (0, None))[1] != want for n, want in listed)
        want_kind = KINDS[(config_changed, software_changed)]
        got_kind = boot_kind(r.stdout)
        rcs = box.read("logs", "rcS.log")
        software = box.read("logs", "software.log")
        bench.down(box)
        c = dict(n=i, at=at, step=step or "(before the start scripts)", ready_at_cut=boot == "ok",
                 parts=parts, unfinished=unfinished, survivors=len(survivors), rc=r.returncode,
                 out=(r.stdout + r.stderr).strip(), ready=ready, wall=wall, listed=bool(listed),
                 bad_files=bad_files, left=left, want=want_kind, got=got_kind, before=before, after=after,
                 rcs=rcs, software=software)
        c["stranded"] = r.returncode != 0 or not listed or bool(bad_files)
        c["wrong_kind"] = not c["stranded"] and got_kind != want_kind
        results.append(c)
        print("  cut %2d at %.2f s, %-30s%s%s -> %s, %s" % (
            i, at, c["step"] + ("" if not c["ready_at_cut"] else " (up)"),
            " .part" if parts else "", " .unfinished" if unfinished else "",
            "STRANDED" if c["stranded"] else "%s%s" % (got_kind, "" if got_kind == want_kind
                                                        else " (WRONG: should be %s)" % want_kind),
            "ready in %.1f s" % ready if ready is not None else "exit %d" % r.returncode), flush=True)

    # The reference again after the sweep: the load may have changed meanwhile.
    last = uncut_updated(bench, box)
    if last:
        refs.append(last)

    print("\nwhere the cuts fell (start-up step at the cut):")
    steps = list(STEPS) + sorted(set(c["step"] for c in results) - set(STEPS))
    print("  %-32s %5s %10s %12s" % ("step", "cuts", "in a .part", ".unfinished"))
    for s in steps:
        these = [c for c in results if c["step"] == s]
        print("  %-32s %5d %10d %12d" % (s, len(these), sum(bool(c["parts"]) for c in these),
                                         sum(c["unfinished"] for c in these)))
    during = sum(bool(c["parts"]) for c in results)
    print("  cuts during a download (a .part file there): %d of %d; after the box was up: %d"
          % (during, len(results), sum(c["ready_at_cut"] for c in results)))
    whole = [c for c in results if not c["stranded"] and not c["left"]]
    stranded = [c for c in results if c["stranded"]]
    left = [c for c in results if c["left"]]
    wrong = [c for c in results if c["wrong_kind"]]
    wrong_late = [c for c in wrong if c["n"] > 1]
    survivors = sum(c["survivors"] for c in results)
    kinds = {}
    for c in results:
        if not c["stranded"]:
            kinds[c["got"]] = kinds.get(c["got"], 0) + 1
    print("\nrecovery up after the cut:")
    print("  cuts taken:                   %d" % len(results))
    print("  boxes that came up whole:     %d" % len(whole))
    print("  stranded boxes:               %d   (must be 0)" % len(stranded))
    print("  partial files left:           %d   (must be 0)" % sum(len(c["left"]) for c in results))
    print("  wrong boot kinds:             %d   (must be 0 after the first cut; %d at the first)"
          % (len(wrong_late), len(wrong) - len(wrong_late)))
    print("  processes that outlived a cut: %d" % survivors)
    print("  boot kinds reported:          %s" % ", ".join("%s %d" % kv for kv in sorted(kinds.items())))
    readies = [c["ready"] for c in results if c["ready"] is not None]
    print("  recovery up to ready:         %s" % fmt(readies))
    print("  uncut updated boot to ready:  %s" % fmt([r for _, r in refs]))
    print("  recovery up, whole command:   %s; uncut updated: %s"
          % (fmt([c["wall"] for c in results]), fmt([w for w, _ in refs])))
    for c in stranded + [c for c in left if c not in stranded] + wrong:
        print_case(c)
    return 1 if stranded or left or wrong_late else 0


def print_case(c):
    """Everything about one cut whose recovery went wrong."""
    print("\n-- cut %d at %.3f s: step \"%s\"%s, .part %s, .unfinished %s" % (
        c["n"], c["at"], c["step"], " (box up)" if c["ready_at_cut"] else "", c["parts"] or "none",
        "yes" if c["unfinished"] else "no"))
    print("   recovery up: exit %d; boot kind %s, expected %s" % (c["rc"], c["got"], c["want"]))
    for line in c["out"].splitlines():
        print("     | " + line)
    if c["bad_files"]:
        print("   listed files missing or wrong after it: %s" % ", ".join(c["bad_files"]))
    if c["left"]:
        print("   partial files left: %s" % ", ".join(c["left"]))
    print("   root/var/vbc before the recovery -> after:")
    for name in sorted(set(c["before"]) | set(c["after"])):
        b, a = c["before"].get(name), c["after"].get(name)
        show = lambda v: "%d %s" % v if v else "-"
        print("     %-26s %-42s -> %s" % (name, show(b), "same" if a == b else show(a)))
    print("   rcS.log of the recovery:")
    for line in c["rcs"].splitlines()[-15:]:
        print("     | " + line)
    print("   software.log (last lines):")
    for line in c["software"].splitlines()[-6:]:
        print("     | " + line)


# -- recovery of the daemons -----------------------------------------------------------------
def replace_case(bench, box, case):
    """One fault of a whole box; (seconds to the replacement registered or answering, seconds
    to a key that reaches the browser's side) or None for what never came."""
    pids = wait_for(lambda: one_of_each(box) if not box.problem() else None, 120)
    if not pids:
        return None, None
    name = "wardend" if case == "wardend hung" else "remoted"
    old = pids[name]
    t0 = time.monotonic()
    boxlib.kill(old, signal.SIGKILL if case == "remoted killed" else signal.SIGSTOP)
    try:
        if name == "wardend":
            def answering():
                now = box.named()["wardend"]
                return len(now) == 1 and now[0] != old and box.stats(timeout=0.5) is not None
            ok = wait_for(answering, REPLACE_TIMEOUT, 0.05)
            return (time.monotonic() - t0 if ok else None), None

        def registered():
            now = box.named()["remoted"]
            new = [p for p in now if p != old]
            return new and box.registered().get("remoted") == new[0]
        if not wait_for(registered, REPLACE_TIMEOUT, 0.05):
            return None, None
        t_reg = time.monotonic() - t0
        ok = wait_for(lambda: bench.box(box, "key", "OK", timeout=30).returncode == 0,
                      REPLACE_TIMEOUT, 0.05)
        return t_reg, (time.monotonic() - t0 if ok else None)
    finally:
        boxlib.kill(old, signal.SIGCONT)


def recovery(bench, rounds):
    section("a daemon's hang or death to its working replacement (%d rounds)" % rounds)
    failures = 0
    for tick, label in ((None, "wardend's own timings (10 s tick)"), (TEST_TICK, "test tick %d ms" % TEST_TICK)):
        box = bench.new_state("recovery-%s" % (tick or "own"))
        r, _, _ = bench.up(box, *(["--tick", str(tick)] if tick else []))
        if r.returncode != 0:
            print("%s: up failed: %s" % (label, reason(r)))
            failures += 1
            continue
        print("%s:" % label)
        found = {case: ([], [], []) for case in CASES}  # registered, key taken, missing
        restarted = None  # when the init last started a remoted
        for _ in range(rounds):
            for case in CASES:
                if case == "remoted hung" and restarted is not None:
                    # The init gives a daemon it has just started START_WAIT to register before
                    # it takes it for hung: the hang of a daemon that has run for a while is
                    # measured here.
                    time.sleep(max(0.0, restarted + boxlib.START_WAIT + 1 - time.monotonic()))
                reg, key = replace_case(bench, box, case)
                if case != "wardend hung":
                    restarted = time.monotonic()
                regs, keys, missing = found[case]
                if reg is None or (case != "wardend hung" and key is None):
                    missing.append(1)
                if reg is not None:
                    regs.append(reg)
                if key is not None:
                    keys.append(key)
        for case in CASES:
            regs, keys, missing = found[case]
            if case == "wardend hung":
                print("  %-15s to a new wardend answering: %s" % (case, fmt(regs)))
            else:
                print("  %-15s to a new remoted registered: %s; to `key OK` through it: %s"
                      % (case, fmt(regs), fmt(keys)))
            if missing:
                print("  %-15s NO REPLACEMENT within %d s in %d of %d rounds"
                      % ("", REPLACE_TIMEOUT, len(missing), rounds))
                failures += len(missing)
        bench.down(box)
    return 1 if failures else 0


# -- head-end faults ---------------------------------------------------------------------------
def faults(bench):
    section("head-end faults")
    box = bench.new_state("faults")
    r, _, _ = bench.up(box)  # the first boot: provisioning and downloads out of the way
    bench.down(box)
    if r.returncode != 0:
        print("the first up failed: %s" % reason(r))
        return 1
    r, ref_wall, ref_ready = bench.up(box)
    bench.down(box)
    print("plain boot (reference): up %.2f s, ready in %.2f s (%s)"
          % (ref_wall, ref_ready or float("nan"), boot_kind(r.stdout)))
    failed = 0
    for fault in boxlib.HEADEND_FAULTS:
        r, wall, _ = bench.up(box, "--headend-fault", fault)
        bench.down(box)
        n, nwall, nready = bench.up(box)
        bench.down(box)
        if r.returncode:
            print("  %-16s up to the failure on the TV %.2f s: %s" % (fault, wall, reason(r)))
        else:
            print("  %-16s up to ready %.2f s: came up (boot: %s)" % (fault, wall, boot_kind(r.stdout)))
        if n.returncode != 0:
            failed += 1
            print("  %-16s next plain boot FAILED (exit %d): %s" % ("", n.returncode, reason(n)), flush=True)
        else:
            print("  %-16s next plain boot: exit 0, up %.2f s, ready in %.2f s (%s)"
                  % ("", nwall, nready, boot_kind(n.stdout)), flush=True)
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cuts", type=int, default=50, help="power cuts in the sweep (default 50)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of each recovery case (default 3)")
    ap.add_argument("--build", default=os.environ.get("VELA_BOX_BUILD") or os.path.join(SRC, "build", "release"))
    ap.add_argument("--only", choices=["sweep", "recovery", "faults"])
    ap.add_argument("--seed", type=int, help="the cuts' moments (default: drawn, and printed)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if not os.access(os.path.join(build, "bin", "remoted"), os.X_OK):
        raise SystemExit("no box programs in %s/bin (--build DIR)" % build)
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 31)
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print("box_faults: build %s, %d cuts (seed %d, portal.bin of %d bytes), %d rounds; load %s"
          % (build, a.cuts, seed, PORTAL_SIZE, a.rounds, load))
    started = time.monotonic()
    bench = Bench(build)
    status = 0
    try:
        if a.only in (None, "sweep"):
            status |= sweep(bench, a.cuts, random.Random(seed))
        if a.only in (None, "recovery"):
            status |= recovery(bench, a.rounds)
        if a.only in (None, "faults"):
            status |= faults(bench)
    finally:
        bench.close()
    print("\n%s in %.0f s" % ("all counts that must be 0 are 0" if not status else "FAILED: see above",
                              time.monotonic() - started))
    return status


if __name__ == "__main__":
    sys.exit(main())
