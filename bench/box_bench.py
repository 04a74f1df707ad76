#!/usr/bin/env python3
"""The whole box's speed, each figure beside a reference measured in the same run:

  up        `box.py up` to ready (first boot, a fresh state folder each round), against the boot
            client's own first-boot time inside it            target: up - boot <= 2 s
  click     from a click on the console's OK button in headless Chromium to the OK press record
            in the console's log, against the IR frame's air time (the frame cannot be decoded
            before it has been sent)                          target: median <= air time + 20 ms
  screen    from a drawing call on the box (fbmessage under hwsim) to the changed picture in
            the page, against the drawing program's own run time
                                                              target: median < 100 ms

usage: bench/box_bench.py [--rounds N] [--build DIR]   (default 5 rounds, build/release)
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
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "sim", "box"))
from webdriver import CHROMEDRIVER, Processes, WebDriver, free_port, wait_for  # noqa: E402
import box as boxlib  # noqa: E402

BOX = [sys.executable, os.path.join(SRC, "sim", "box", "box.py")]


def median(xs):
    return statistics.median(xs)


def spread(xs):
    xs = sorted(xs)
    return "min %.0f, max %.0f" % (xs[0], xs[-1]) if xs[0] > 10 else "min %.2f, max %.2f" % (xs[0], xs[-1])


def up_round(build):
    work = tempfile.mkdtemp(prefix="vela-box-bench-")
    state = os.path.join(work, "box")
    env = dict(os.environ, VELA_BOX_BUILD=build)
    try:
        t0 = time.monotonic()
        r = subprocess.run(BOX + ["up", "--state", state], env=env, capture_output=True, text=True)
        whole = time.monotonic() - t0
        if r.returncode != 0:
            raise SystemExit("box.py up failed: " + r.stderr)
        ready = float(r.stdout.split("box up in ", 1)[1].split()[0])
        with open(os.path.join(state, "run", "vbc-seconds")) as f:
            boot = float(f.read())
        return whole, ready, boot
    finally:
        subprocess.run(BOX + ["down", "--state", state], env=env, capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


def air_time_ms(box):
    keys = boxlib.load_keys(box.root)
    proto, address, command = keys["KEY_OK"]
    text = subprocess.run([os.path.join(box.sim, "irencode"), proto, "--address", hex(address),
                           "--command", hex(command)], capture_output=True, text=True).stdout
    total = 0
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] in ("pulse", "space") and int(words[1]) < 20000:
            total += int(words[1])
    return total / 1000.0


def console_rounds(build, rounds):
    work = tempfile.mkdtemp(prefix="vela-console-bench-")
    state = os.path.join(work, "box")
    env = dict(os.environ, VELA_BOX_BUILD=build)
    procs = Processes(work)
    driver = None
    try:
        r = subprocess.run(BOX + ["up", "--state", state], env=env, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("box.py up failed: " + r.stderr)
        box = boxlib.Box(state, build)
        port = free_port()
        procs.start("chromedriver", [CHROMEDRIVER, "--port=%d" % port])
        driver = WebDriver(port)
        wait_for("chromedriver", driver.ready)
        driver.open(os.path.join(work, "profile"))
        driver.go("http://127.0.0.1:%s/" % box.read("run", "console.port"))
        wait_for("the TV picture", lambda: driver.script("return (document.getElementById('tv').src || '').length > 0;"))
        # Timestamps taken in the page: the log's new press lines and each new picture.
        driver.script("""
            window.__presses = []; window.__frames = [];
            new MutationObserver(ms => { for (const m of ms) for (const n of m.addedNodes)
                if (n.textContent.includes('KEY_OK press')) window.__presses.push(performance.now()); })
              .observe(document.getElementById('log'), {childList: true});
            new MutationObserver(() => window.__frames.push(Date.now()))
              .observe(document.getElementById('tv'), {attributes: true, attributeFilter: ['src']});""")
        clicks = []
        for i in range(rounds):
            n = driver.script("return window.__presses.length;")
            t0 = driver.script("const t = performance.now();"
                               "document.querySelector(\"#remote button[aria-label='OK']\").click(); return t;")
            wait_for("the press record", lambda: driver.script("return window.__presses.length;") > n)
            t1 = driver.script("return window.__presses[window.__presses.length - 1];")
            clicks.append(t1 - t0)
            time.sleep(0.5)  # the release, and a new press next time (toggle bit)
        screens, draws = [], []
        fbmessage = os.path.join(box.root, "bin", "fbmessage")
        for i in range(rounds):
            n = driver.script("return window.__frames.length;")
            t0 = time.time() * 1000
            d0 = time.monotonic()
            box.hwsim("--", fbmessage, "Bench@picture %d" % i, "-t")
            draws.append((time.monotonic() - d0) * 1000)
            wait_for("the new picture", lambda: driver.script("return window.__frames.length;") > n)
            t1 = driver.script("return window.__frames[window.__frames.length - 1];")
            screens.append(t1 - t0)
            time.sleep(0.2)
        return clicks, air_time_ms(box), screens, draws
    finally:
        if driver:
            driver.close()
        procs.stop_all()
        subprocess.run(BOX + ["down", "--state", state], env=env, capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(SRC, "build", "release"))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    ups = [up_round(build) for _ in range(a.rounds)]
    whole = [u[0] for u in ups]
    ready = [u[1] for u in ups]
    boot = [u[2] for u in ups]
    extra = [u[1] - u[2] for u in ups]
    print("up        box.py up to ready %.2f s (median of %d; %s), the boot client's own first boot %.2f s "
          "(%s): up - boot %.2f s (target <= 2 s); whole command with install and provisioning %.2f s"
          % (median(ready), a.rounds, spread(ready), median(boot), spread(boot), median(extra), median(whole)))
    clicks, air, screens, draws = console_rounds(build, max(a.rounds, 11))
    print("click     click to press record %.0f ms (median of %d; %s), the IR frame's air time %.1f ms: "
          "%.0f ms beyond it (target <= 20 ms)" % (median(clicks), len(clicks), spread(clicks), air,
                                                   median(clicks) - air))
    print("screen    drawing call to changed picture in the page %.0f ms (median of %d; %s), the drawing "
          "program's own run %.0f ms (target < 100 ms)" % (median(screens), len(screens), spread(screens),
                                                            median(draws)))


if __name__ == "__main__":
    main()
