#!/usr/bin/env python3
"""The whole box and its web console in a real browser.

`box.py up` starts a whole simulated box from this build; headless Chromium opens its console:
  - the TV picture arrives and shows what fbmessage drew at start-up (the titled message box);
  - a click on the remote's "OK" button gives the OK key's press and release records in the
    console's log and changes the TV picture (the browser's stand-in draws what it received);
  - the box's own status page, through its web server, lists remoted and ptrsim;
  - remoted killed with SIGKILL comes back (the start-up's respawn) under a new pid, which the
    console shows;
  - `box.py down` leaves no process of the box running.
A screenshot of the console is written to VELA_CONSOLE_SHOT when that is set (the README's
picture). Environment: VELA_BUILD_DIR (the build whose programs the box runs).
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.dirname(HERE))
from webdriver import CHROMEDRIVER, Processes, WebDriver, free_port, wait_for  # noqa: E402
import box as boxlib  # noqa: E402

BUILD = os.environ.get("VELA_BUILD_DIR", os.path.join(SRC, "build", "release"))


def png_pixels(data):
    """(width, height, rows of RGB bytes) of an 8-bit RGB PNG, as tvscreen writes them."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour == 2, "not 8-bit RGB"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 3, [], bytearray(width * 3)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], prev[i - 3] if i >= 3 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vela-console-")
        cls.state = os.path.join(cls.work, "box")
        cls.procs = Processes(cls.work)
        cls.env = dict(os.environ, VELA_BOX_BUILD=BUILD)
        try:
            r = subprocess.run([sys.executable, os.path.join(SRC, "sim", "box", "box.py"), "up",
                                "--state", cls.state], env=cls.env, capture_output=True, text=True,
                               timeout=300)
            if r.returncode != 0:
                raise AssertionError("box.py up failed:\n%s%s%s" % (r.stdout, r.stderr, cls.logs()))
            cls.box = boxlib.Box(cls.state, BUILD)
            cls.url = "http://127.0.0.1:%s/" % cls.box.read("run", "console.port")
            port = free_port()
            cls.procs.start("chromedriver", [CHROMEDRIVER, "--port=%d" % port])
            cls.driver = WebDriver(port)
            wait_for("chromedriver", cls.driver.ready)
            cls.driver.open(os.path.join(cls.work, "profile"))
            cls.driver.window(1300, 1100)
            cls.driver.go(cls.url)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.close()
        cls.procs.stop_all()
        subprocess.run([sys.executable, os.path.join(SRC, "sim", "box", "box.py"), "down", "--state", cls.state],
                       env=cls.env, capture_output=True, timeout=60)
        left = boxlib.Box(cls.state, BUILD).processes()
        shutil.rmtree(cls.work, ignore_errors=True)
        assert not left, "box.py down left processes running: %s" % left

    @classmethod
    def logs(cls):
        out = ""
        for name in ("rcS", "init", "vbc", "console"):
            try:
                with open(os.path.join(cls.state, "logs", name + ".log"), errors="replace") as f:
                    out += "\n--- %s.log:\n%s" % (name, f.read()[-2000:])
            except OSError:
                pass
        return out

    def js(self, code, *args):
        return self.driver.script(code, *args)

    def screen(self):
        return self.js("return document.getElementById('tv').src || '';")

    def log_lines(self):
        return self.js("return Array.from(document.querySelectorAll('#log div')).map(d => d.textContent);")

    def test_console(self):
        # The TV picture: the start-up's message box (its white title bar over the blue screen).
        shot = wait_for("the TV picture", lambda: self.screen().startswith("data:image/png") and self.screen())
        import base64
        w, h, rows = png_pixels(base64.b64decode(shot.split(",", 1)[1]))
        self.assertEqual((w, h), (720, 576))
        self.assertEqual(rows[5][5 * 3:5 * 3 + 3], b"\x33\x11\xee", "the screen is fbmessage's blue")
        self.assertEqual(rows[110][300 * 3:300 * 3 + 3], b"\xff\xff\xff", "the title bar is white")

        # A click on OK: the key's press and release reach the browser's side, and the screen changes.
        before = self.screen()
        ok = self.driver.find("css selector", "#remote button[aria-label='OK']")
        self.assertEqual(len(ok), 1)
        self.driver.click(ok[0])
        wait_for("OK's press and release in the log", lambda: any("irremote KEY_OK press 57 00 00 00" in l for l in self.log_lines())
                 and any("irremote KEY_OK release 57 00 00 80" in l for l in self.log_lines()))
        wait_for("a changed TV picture", lambda: self.screen() != before)

        # A held button holds the key: repeat frames give a press record each, then one release.
        def post(action):
            req = urllib.request.Request(self.url + "key", data=("name=VOLUMEUP&action=" + action).encode(),
                                         method="POST")
            with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=30) as r:
                self.assertEqual(r.status, 200)
        post("down")
        wait_for("three repeats of the held key", lambda: sum("KEY_VOLUMEUP press" in l for l in self.log_lines()) >= 3)
        post("up")
        wait_for("the held key's one release", lambda: sum("KEY_VOLUMEUP release" in l for l in self.log_lines()) == 1)
        time.sleep(0.5)
        self.assertEqual(sum("KEY_VOLUMEUP release" in l for l in self.log_lines()), 1)

        # The status page of the box's own web server lists both daemons.
        def listed():
            text = self.js("const d = document.getElementById('status').contentDocument;"
                           "return d && d.body ? d.body.textContent : '';")
            return "remoted" in text and "ptrsim" in text
        wait_for("remoted and ptrsim on the status page", listed)

        if os.environ.get("VELA_CONSOLE_SHOT"):
            with open(os.environ["VELA_CONSOLE_SHOT"], "wb") as f:
                f.write(self.driver.screenshot())

        # remoted killed: started again, and the console shows the new pid.
        old = self.box.daemon_pids("remoted")
        self.assertEqual(len(old), 1)
        os.kill(old[0], signal.SIGKILL)

        def new_pid():
            cell = self.js("const r = document.getElementById('daemon-remoted');"
                           "return r ? r.cells[1].textContent : '';")
            pids = self.box.daemon_pids("remoted")
            return pids and pids[0] != old[0] and cell == "pid %d" % pids[0]
        wait_for("remoted under a new pid in the console", new_pid, timeout=30)

        # Reboot from the console: every process of the box starts again, through wardend's
        # "reboot" and the box's "init 6".
        old = self.box.daemon_pids("wardend")
        self.js("document.getElementById('reboot').click(); return 1;")
        wait_for("the box rebooted", lambda: self.box.read("run", "boot") == "ok" and
                 self.box.daemon_pids("wardend") not in ([], old), timeout=60)


if __name__ == "__main__":
    unittest.main()
