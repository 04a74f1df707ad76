#!/usr/bin/env python3
"""Boot storm: N boxes (the boot client only, each with its own serial and working folder) boot
together against one head-end, for each N given (default 1, 5 and 20). For each N it reports
  - each box's first boot (median and slowest) against a single box's first boot in the same run;
  - the UDP datagrams the namespace sent during the storm, per second (only the head-end sends
    datagrams here): a multicast carousel serves any number of boxes, so this must not grow
    with N;
  - the CPU time (user + system) each box used;
and, first, a single box's first boot against this head-end (which sends a carousel only while
a box receives it) beside the same boot against a head-end that sends every carousel all the
time (--send-always, the head-end as it was), and the datagrams each sends a second while no box
boots.
Run it through bench/boot_storm.sh, which makes the private network namespace.
usage: boot_storm.py [--build DIR] [N...]   (default N: 1 5 20 50)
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
SAP = "239.255.0.1:4000"


def udp_out():
    with open("/proc/net/snmp") as f:
        rows = [l.split() for l in f if l.startswith("Udp:")]
    return int(rows[1][rows[0].index("OutDatagrams")])


def storm(bindir, work, serials):
    """Boots the boxes of `serials` at once; [(seconds, cpu seconds)] and datagrams a second."""
    procs = []
    out0, t0 = udp_out(), time.monotonic()
    for serial in serials:
        box = os.path.join(work, "box-" + serial)
        shutil.rmtree(box, ignore_errors=True)
        os.makedirs(box)
        shutil.copy(os.path.join(work, "headend", serial + ".key"), os.path.join(box, "rsa.key"))
        p = subprocess.Popen([os.path.join(bindir, "vbc"), "-mc", SAP, "-s", serial, "-k", "rsa.key"],
                             cwd=box, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append((p, time.monotonic()))
    results = {}
    while len(results) < len(procs):
        pid, status, usage = os.wait4(-1, 0)
        for p, start in procs:
            if p.pid == pid:
                p.returncode = os.waitstatus_to_exitcode(status)
                if p.returncode != 0:
                    raise SystemExit("a box's boot failed (vbc status %d)" % p.returncode)
                results[pid] = (time.monotonic() - start, usage.ru_utime + usage.ru_stime)
    rate = (udp_out() - out0) / (time.monotonic() - t0)
    return list(results.values()), rate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build", "release"))
    ap.add_argument("counts", nargs="*", type=int, default=[1, 5, 20, 50])
    a = ap.parse_args()
    bindir = os.path.join(os.path.abspath(a.build), "bin")
    work = tempfile.mkdtemp(prefix="vela-boot-storm-")
    server = None
    try:
        most = max(a.counts)
        serials = ["VO01-%010d" % (1000 + i) for i in range(most)]
        headend = os.path.join(work, "headend")
        os.makedirs(headend)
        subprocess.run([os.path.join(bindir, "bootserver"), "provision", "--db", os.path.join(headend, "db"),
                        "--keys", headend] + [s + ":%d" % (1 + i % 4) for i, s in enumerate(serials)],
                       check=True, capture_output=True)
        with open(os.path.join(headend, "software.bin"), "wb") as f:
            f.write(os.urandom(200000))
        ready = os.path.join(work, "ready")

        def serve(*more):
            p = subprocess.Popen([os.path.join(bindir, "bootserver"), "serve", "--db", os.path.join(headend, "db"),
                                  "--sap", SAP, "--sap-interval", "200", "--rate", "5000",
                                  "--extra-serials", "2000", "--software",
                                  "apps/software.bin=" + os.path.join(headend, "software.bin"), "--ready", ready]
                                 + list(more), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not os.path.exists(ready):
                if p.poll() is not None:
                    raise SystemExit("bootserver ended (status %d)" % p.returncode)
                time.sleep(0.05)
            return p

        def idle_rate():
            out0, t0 = udp_out(), time.monotonic()
            time.sleep(2)
            return (udp_out() - out0) / (time.monotonic() - t0)

        # The reference first: the head-end that sends all the time, then this one, alternately.
        firsts = {"always": [], "listeners": []}
        idle = {}
        for kind in ("always", "listeners", "always", "listeners"):
            server = serve(*(["--send-always"] if kind == "always" else []))
            idle[kind] = idle_rate()
            firsts[kind] += [storm(bindir, work, serials[:1])[0][0][0] for _ in range(2)]
            server.terminate()
            server.wait()
            server = None
        one = statistics.median(firsts["listeners"])
        ref = statistics.median(firsts["always"])
        print("a single box's first boot: %.2f s (median of 4) against %.2f s with a head-end that sends "
              "all the time: %.2f x" % (one, ref, one / ref))
        print("head-end with no box booting: %.0f datagrams/s against %.0f datagrams/s"
              % (idle["listeners"], idle["always"]))
        server = serve()
        for n in a.counts:
            results, rate = storm(bindir, work, serials[:n])
            times = sorted(r[0] for r in results)
            cpu = statistics.median(r[1] for r in results)
            print("N=%-3d first boot median %.2f s (%.2f x a single box), slowest %.2f s (%.2f x); "
                  "head-end %.0f datagrams/s; CPU %.3f s a box"
                  % (n, statistics.median(times), statistics.median(times) / one, times[-1], times[-1] / one,
                     rate, cpu))
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
