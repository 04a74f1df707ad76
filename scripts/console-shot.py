#!/usr/bin/env python3
"""A picture of a running box's console, as a person sees it in a browser (headless Chromium
through chromedriver): scripts/console-shot.py --state DIR OUT.png [--wait S]"""
import argparse
import os
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from webdriver import CHROMEDRIVER, Processes, WebDriver, free_port, wait_for  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--state", required=True)
ap.add_argument("--wait", type=float, default=6, help="seconds for the live parts to arrive")
ap.add_argument("out")
a = ap.parse_args()
with open(os.path.join(a.state, "run", "console.port")) as f:
    url = "http://127.0.0.1:%d/" % int(f.read())
with tempfile.TemporaryDirectory(prefix="vela-shot-") as work:
    procs = Processes(work)
    try:
        port = free_port()
        procs.start("chromedriver", [CHROMEDRIVER, "--port=%d" % port])
        driver = WebDriver(port)
        wait_for("chromedriver", driver.ready)
        driver.open(os.path.join(work, "profile"))
        driver.window(1300, 1100)
        driver.go(url)
        time.sleep(a.wait)
        with open(a.out, "wb") as f:
            f.write(driver.screenshot())
        driver.close()
    finally:
        procs.stop_all()
print("console picture saved in %s" % a.out)
