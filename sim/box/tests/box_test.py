#!/usr/bin/env python3
"""The whole box's start-up and supervision, through box.py as an integrator uses it:
  - against a head-end that announces nothing, `up` ends with status 1 and the boot client's
    error (no hang), and the TV shows "Boot failed";
  - a box up: `key` presses reach the browser's side as records; a killed wardend is started
    again and gets its running daemons back (they are listed again under their pids);
  - `down` leaves no process of the box.
Environment: VELA_BUILD_DIR (the build whose programs the box runs).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.dirname(HERE))
import box as boxlib  # noqa: E402

BUILD = os.environ.get("VELA_BUILD_DIR", os.path.join(SRC, "build", "release"))
BOX = [sys.executable, os.path.join(SRC, "sim", "box", "box.py")]


def wait_for(what, check, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class WholeBox(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vela-box-")
        self.state = os.path.join(self.work, "box")
        self.env = dict(os.environ, VELA_BOX_BUILD=BUILD)
        self.box = boxlib.Box(self.state, BUILD)

    def tearDown(self):
        self.run_box("down")
        left = self.box.processes()
        shutil.rmtree(self.work, ignore_errors=True)
        self.assertEqual(left, {}, "box.py down left processes running")

    def run_box(self, *args, timeout=300):
        return subprocess.run(BOX + list(args) + ["--state", self.state], env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def test_silent_headend_fails_with_the_boot_clients_error(self):
        r = self.run_box("up", "--silent-headend")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("boot failed: [VBC::SERIALS] Failed to find Serials SDP (vbc exit code -4)", r.stderr)
        shot = os.path.join(self.work, "screen.png")
        self.assertEqual(self.run_box("screen", shot).returncode, 0)
        self.assertGreater(os.path.getsize(shot), 0)
        with open(os.path.join(self.state, "logs", "rcS.log")) as f:
            self.assertIn("booting from the head-end", f.read())

    def test_keys_reach_the_browser_and_a_new_wardend_gets_its_daemons_back(self):
        r = self.run_box("up")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.run_box("key", "OK", "KEY_1").returncode, 0)
        log = os.path.join(self.state, "logs", "input.log")

        def records():
            with open(log) as f:
                return [l.split()[:3] for l in f if l.startswith("irremote")]
        wait_for("both keys' press and release", lambda: records() == [
            ["irremote", "KEY_OK", "press"], ["irremote", "KEY_OK", "release"],
            ["irremote", "KEY_1", "press"], ["irremote", "KEY_1", "release"]])
        self.assertNotEqual(self.run_box("key", "NOSUCHKEY").returncode, 0)

        # ptrsim's pointer packets and the cursor messages it passes on reach the browser's side
        # too, its packets told apart from the RC-MM decoder's.
        ipcsend = os.path.join(self.state, "root", "bin", "ipcsend")
        for msg in ("cmd=move&direction=down&speed=1", "cmd=cursor&x=10&y=20"):
            subprocess.run([ipcsend, "ptrsim", msg], env=self.box.env(), check=True, capture_output=True)

        def pointer():
            with open(log) as f:
                lines = f.read().splitlines()
            return any(l.startswith("gpmdata ptrsim buttons=0 x=0 y=") for l in lines) and \
                "browser cmd=cursor&x=10&y=20" in lines
        wait_for("ptrsim's packet and cursor message", pointer)

        remoted = self.box.daemon_pids("remoted")
        wait_for("remoted registered", lambda: self.box.registered().get("remoted") == remoted[0])
        old = self.box.daemon_pids("wardend")
        os.kill(old[0], signal.SIGKILL)
        wait_for("a new wardend", lambda: self.box.daemon_pids("wardend") not in ([], old))
        wait_for("remoted registered with the new wardend",
                 lambda: self.box.registered().get("remoted") == remoted[0])
        self.assertEqual(self.box.daemon_pids("remoted"), remoted, "remoted itself kept running")


if __name__ == "__main__":
    unittest.main()
