#!/usr/bin/env python3
"""The box on its own processor (box.sh up --target mipsel-vm), as an integrator uses it: up, a
key and a typed text that must reach the browser's side, the screen, status, the control port's
refusals, and down with nothing left; then
the faults of the VM that matter: a second `up` while one runs, a second boot from the state the
first saved (unchanged), and a VM that stops answering (SIGSTOP), which `status` reports and
`down` ends by its pid, keeping the last saved state.
Needs the mipsel build (scripts/mipsel-vm-box.sh prepare makes what is missing); bounded by the
box's own time-outs and by CI's `timeout`.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.dirname(HERE))
import box as boxlib  # noqa: E402

BOX = [sys.executable, os.path.join(SRC, "sim", "box", "box.py")]


class VMBox(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vela-vmbox-")
        self.state = os.path.join(self.work, "box")

    def tearDown(self):
        self.run_box("down")
        left = boxlib.pids_of(os.path.realpath(self.state))
        shutil.rmtree(self.work, ignore_errors=True)
        self.assertEqual(left, [], "box.sh down left processes running")

    def run_box(self, *args, timeout=600):
        r = subprocess.run(BOX + list(args) + ["--state", self.state], capture_output=True, text=True,
                           timeout=timeout)
        return r.returncode, r.stdout + r.stderr

    def vm_pid(self):
        with open(os.path.join(self.state, "run", "vm.pid")) as f:
            return int(f.read())

    def test_up_key_screen_down_and_the_faults(self):
        t0 = time.monotonic()
        rc, out = self.run_box("up", "--target", "mipsel-vm")
        self.assertEqual(rc, 0, out)
        self.assertIn("MIPS32 (emulated)", out)
        self.assertIn("(boot: ", out)
        print("first up: %.1f s" % (time.monotonic() - t0), file=sys.stderr)

        rc, out = self.run_box("up", "--target", "mipsel-vm")
        self.assertEqual(rc, 1)
        self.assertIn("already up or starting", out)

        # The forwarded port answers only requests with the state folder's token.
        with open(os.path.join(self.state, "run", "vm.port")) as f:
            port = int(f.read())
        for query in ("cmd=status", "t=0123&cmd=status", "t=x;reboot&cmd=down"):
            with self.assertRaises(urllib.error.HTTPError) as e:
                urllib.request.urlopen("http://127.0.0.1:%d/cgi-bin/ctl?%s" % (port, query), timeout=30)
            self.assertIn(e.exception.code, (400, 403))

        rc, out = self.run_box("status")
        self.assertEqual(rc, 0, out)
        self.assertIn("boot:     ok", out)
        for name in ("kernelhost", "wardend", "inputview", "remoted", "ptrsim", "lighttpd", "headend"):
            self.assertRegex(out, r"\n  %s +[0-9]+ +running" % name)

        rc, out = self.run_box("key", "OK", "volumeup")
        self.assertEqual(rc, 0, out)
        self.assertIn("pressed KEY_OK", out)
        self.assertIn("pressed KEY_VOLUMEUP", out)
        rc, out = self.run_box("logs", "input")
        self.assertEqual(rc, 0, out)
        self.assertIn("irremote KEY_OK press", out)
        rc, out = self.run_box("key", "NO_SUCH_KEY")
        self.assertEqual(rc, 1)
        self.assertIn("no key NO_SUCH_KEY", out)

        rc, out = self.run_box("type", "Hi!", "--protocol", "4ppm")
        self.assertEqual(rc, 0, out)
        self.assertIn("typed 'Hi!'", out)

        png = os.path.join(self.work, "tv.png")
        rc, out = self.run_box("screen", png)
        self.assertEqual(rc, 0, out)
        with open(png, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(int.from_bytes(head[16:20], "big"), 100)  # the TV's width

        rc, out = self.run_box("down")
        self.assertEqual(rc, 0, out)
        self.assertIn("persistent part saved", out)
        self.assertEqual(boxlib.pids_of(os.path.realpath(self.state)), [])
        self.assertTrue(os.path.exists(os.path.join(self.state, "persist.tar")))
        self.assertFalse(os.path.exists(os.path.join(self.state, "persist.tar.new")))
        rc, out = self.run_box("logs", "rcS")  # kept on the host after down
        self.assertEqual(rc, 0, out)
        rc, out = self.run_box("status")
        self.assertEqual(rc, 1)
        self.assertIn("not running", out)

        # A second up boots from what the first saved: nothing to fetch again.
        with open(os.path.join(self.state, "persist.tar"), "rb") as f:
            saved = f.read()
        rc, out = self.run_box("up", "--target", "mipsel-vm")
        self.assertEqual(rc, 0, out)
        self.assertIn("(boot: unchanged)", out)

        # A VM that stops answering: status says so, down ends it by its pid and keeps the last
        # saved state whole.
        os.kill(self.vm_pid(), signal.SIGSTOP)
        rc, out = self.run_box("status", timeout=120)
        self.assertEqual(rc, 1)
        self.assertIn("does not answer", out)
        rc, out = self.run_box("down", timeout=120)
        self.assertEqual(rc, 0, out)
        self.assertIn("last saved state kept", out)
        self.assertEqual(boxlib.pids_of(os.path.realpath(self.state)), [])
        with open(os.path.join(self.state, "persist.tar"), "rb") as f:
            self.assertEqual(f.read(), saved)


if __name__ == "__main__":
    unittest.main(verbosity=2)
