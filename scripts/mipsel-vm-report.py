#!/usr/bin/env python3
"""Reads the MIPS VM's serial console (the marker lines of scripts/mipsel-vm-init.sh) and prints
the summary of scripts/mipsel-vm.sh: each program's result, time and kernel counters, the log of
each failed one, and the closing counts. A program that passed its time limit in the VM was killed
by the init's watchdog: it is reported as HUNG, with what its processes and threads were waiting on
at that moment (wchan, system call, kernel stack, descriptors). Exits 1 when a program failed, hung,
made an unaligned access, did not finish or was not run for lack of time, or the VM did not reach
its end. A program that hung and passed when the init ran it once more (NAME.retry) counts as
passed, and its hang is still shown with its dump.

Usage: mipsel-vm-report.py CONSOLE_LOG RUN_DIR WALL_SECONDS
"""
import os
import re
import sys

MARK = re.compile(r"@@(\w+) ?(.*)")


def main():
    console, run, wall = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(console, encoding="utf-8", errors="replace") as f:
        text = f.read()
    shell = cpu = done = None
    errors, started, results, limits, skipped = [], [], {}, {}, []
    waits, hangs = {}, set()
    for line in text.splitlines():
        m = MARK.search(line)
        if not m:
            continue
        kind, rest = m.groups()
        if kind == "SHELL":
            shell = float(rest)
        elif kind == "CPU":
            cpu = rest
        elif kind == "START":
            name, *fields = rest.split()
            started.append(name)
            limits.update({name: f.split("=", 1)[1] for f in fields if f.startswith("limit=")})
        elif kind == "HANG":
            hangs.add(rest.split()[0])
        elif kind == "WAIT":
            name, _, what = rest.partition(" ")
            waits.setdefault(name, []).append(what)
        elif kind == "SKIP":
            skipped.append(rest.partition(" ")[0])
        elif kind == "TEST":
            name, *fields = rest.split()
            results[name] = dict(f.split("=", 1) for f in fields)
        elif kind == "DONE":
            done = float(rest)
        elif kind == "ERROR":
            errors.append(rest)
    passed = failed = 0
    unaligned = fpemu = 0
    rows = []
    for name in started:
        r = results.get(name)
        if r is None:
            failed += 1
            rows.append((name, "UNFINISHED", "-", "-", "-", "-"))
            continue
        rc, u, fp = int(r["rc"]), int(r["unaligned"]), int(r["fpemu"])
        hung = r.get("hung") == "1" or name in hangs
        unaligned += u
        fpemu += fp
        ok = rc == 0 and u == 0 and not hung
        passed += ok
        failed += not ok
        if hung:
            verdict = "HUNG"
        else:
            verdict = "ok" if ok else ("UNALIGNED" if rc == 0 else f"FAILED rc={rc}")
        rows.append((name, verdict, r["secs"], str(u), str(fp), r.get("left", "0")))
    for name in skipped:
        failed += 1
        rows.append((name, "NOT RUN", "-", "-", "-", "-"))
    # A hang followed by a passing second run: one program that passed, its hang reported.
    verdicts = {r[0]: r[1] for r in rows}
    again = set()
    for name, verdict in verdicts.items():
        base = name[:-len(".retry")]
        if name.endswith(".retry") and verdicts.get(base) == "HUNG":
            failed -= 1  # the two runs are one program: the hang is not counted again
            if verdict == "ok":
                again.add(base)
    rows = [(n, "HUNG, then ok" if n in again else v, *rest) for n, v, *rest in rows]
    width = max([len(r[0]) for r in rows] + [7])
    # "left": processes the program left running, ended by the VM's init after it.
    print(f"{'program':<{width}}  {'result':<11} {'secs':>7} {'unaligned':>9} {'fp emulations':>14} {'left':>4}")
    for name, verdict, secs, u, fp, left in rows:
        print(f"{name:<{width}}  {verdict:<11} {secs:>7} {u:>9} {fp:>14} {left:>4}")
    for name, verdict, *_ in rows:
        if verdict == "HUNG, then ok":
            verdict = "HUNG"
        if verdict == "NOT RUN":
            print(f"\n---- {name}: not run: no time was left in the VM's bound")
            continue
        if verdict == "HUNG" or name in waits:
            limit = limits.get(name, "?")
            print(f"\n---- {name}: HUNG: still running at its limit of {limit} s in the VM, killed "
                  f"by the init's watchdog; what its processes and threads were waiting on then:")
            for what in waits.get(name, ["(nothing was dumped)"]):
                print("  " + what)
        if verdict != "ok":
            log = os.path.join(run, "logs", name + ".log")
            print(f"\n---- {name}: last lines of {log}")
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    print("".join(f.readlines()[-40:]), end="")
            except OSError as e:
                print(e)
    for e in errors:
        print("VM error:", e)
    print()
    print(f"VM: {cpu or 'did not start'}")
    print(f"VM: shell after {shell if shell is not None else '-'} s of guest time; "
          f"whole run {wall} s; unaligned fix-ups {unaligned}; FP emulations {fpemu}")
    if done is None:
        print(f"VM: did not reach its end (timed out or crashed): see {console}")
        failed += 1 if not started or len(results) == len(started) else 0
    for name, verdict, *_ in rows:
        if verdict == "HUNG":
            print(f"mipsel-vm: {name} hung: killed at its limit of {limits.get(name, '?')} s "
                  f"(what it waited on is above)")
        elif verdict == "HUNG, then ok":
            print(f"mipsel-vm: {name} hung once: killed at its limit of {limits.get(name, '?')} s "
                  f"(what it waited on is above), and passed when run again")
    print(f"mipsel-vm: {passed} passed, {failed} failed")
    return 0 if failed == 0 and done is not None and not errors else 1


if __name__ == "__main__":
    sys.exit(main())
