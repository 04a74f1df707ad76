#!/usr/bin/env python3
"""The whole box and its web console in a real browser.

`box.py up` starts a whole simulated box from this build; headless Chromium opens its console:
  - the TV picture arrives and shows what fbmessage drew at start-up (the titled message box);
  - a click on the remote's "OK" button gives the OK key's press and release records in the
    console's log and changes the TV picture (the browser's stand-in draws what it received);
  - the box's own status page, through its web server, lists remoted and ptrsim;
  - remoted killed with SIGKILL comes back (the start-up's respawn) under a new pid, which the
    console shows;
  - `box.py down` leaves no process of the box running;
  - a page of another site (served from another port) tries a form post, a fetch, a script
    inclusion of the box's status page, and the console's host name rebound to another name:
    nothing is pressed and nothing is read; tables of bad and foreign requests; a held key's
    lease; connections held idle neither stall the console nor multiply its threads.
A screenshot of the console is written to VELA_CONSOLE_SHOT when that is set (the picture
docs/images/box-console.png). Environment: VELA_BUILD_DIR (the build whose programs the box runs).
"""
import http.server
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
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
            # "attacker.example" resolves to this host, as a rebinding name would.
            cls.driver.open(os.path.join(cls.work, "profile"),
                            ["--host-resolver-rules=MAP attacker.example 127.0.0.1"])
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

    def request(self, raw):
        """(status, body) of one raw HTTP request to the console."""
        port = int(self.box.read("run", "console.port"))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(raw)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                if length and len(body) >= length[0]:
                    break
        return int(data.split(b" ", 2)[1]), data.partition(b"\r\n\r\n")[2].decode(errors="replace")

    def post(self, path, body, headers=None, token=True):
        port = self.box.read("run", "console.port")
        h = {"Host": "127.0.0.1:" + port, "Origin": "http://127.0.0.1:" + port,
             "Content-Type": "application/x-www-form-urlencoded", "Content-Length": str(len(body))}
        if token:
            h["X-Vela-Token"] = self.token()
        h.update(headers or {})
        raw = "POST %s HTTP/1.1\r\n%s\r\n" % (path, "".join("%s: %s\r\n" % kv for kv in h.items() if kv[1] is not None))
        return self.request(raw.encode() + (body.encode() if isinstance(body, str) else body))

    def token(self):
        """The console's token, or None while it does not answer (restarting)."""
        try:
            status, page = self.request(b"GET / HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n"
                                        % self.box.read("run", "console.port").encode())
            return re.search(r'<meta name="vela-token" content="([^"]+)">', page).group(1)
        except (OSError, ValueError, AttributeError):
            return None

    def pressed(self):
        with open(os.path.join(self.state, "logs", "input.log")) as f:
            return [l.split()[1] for l in f if l.startswith("irremote") and " press " in l]

    def test_another_site_neither_presses_nor_reads(self):
        port = self.box.read("run", "console.port")
        console = "http://127.0.0.1:" + port
        before = self.pressed()
        # The attacker's page, on another port of this host: an auto-submitted form in each
        # encoding a form can have, a no-cors fetch that would hold a key, a read of the key
        # table, and the box's status page included as a script.
        page = """<!DOCTYPE html><body><script>window.results = {};</script>
<iframe name="a"></iframe><iframe name="b"></iframe>
<form id="f1" method="POST" action="CONSOLE/key" target="a"><input name="name" value="RED"></form>
<form id="f2" method="POST" action="CONSOLE/key?name=BLUE" target="b" enctype="text/plain">
  <input name="name" value="BLUE"></form>
<script>
document.getElementById("f1").submit();
document.getElementById("f2").submit();
fetch("CONSOLE/key", {method: "POST", mode: "no-cors", body: "name=GREEN&action=down",
                      headers: {"Content-Type": "application/x-www-form-urlencoded"}})
  .then(() => results.fetch = "sent", () => results.fetch = "error");
fetch("CONSOLE/keys").then(r => r.text()).then(t => results.read = t, () => results.read = "error");
const s = document.createElement("script");
s.src = "CONSOLE/box/cgi-bin/wardend.cgi?mode=js&follow=1";
s.onload = () => results.script = "loaded"; s.onerror = () => results.script = "error";
document.body.appendChild(s);
</script></body>""".replace("CONSOLE", console).encode()

        class Foreign(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass
        foreign = http.server.HTTPServer(("127.0.0.1", 0), Foreign)
        threading.Thread(target=foreign.serve_forever, daemon=True).start()
        try:
            self.driver.go("http://127.0.0.1:%d/" % foreign.server_address[1])
            results = wait_for("the attacker's page to finish", lambda: (lambda r: r if len(r) >= 3 else None)(
                self.js("return window.results;")))
            time.sleep(1.5)  # what was sent has long reached the box if it was taken
            self.assertEqual(results["read"], "error", "another site read the key table")
            self.assertEqual(results["script"], "error", "another site included the box's status page")
            # The console's name rebound to the attacker's: nothing of the console is served.
            self.driver.go("http://attacker.example:%s/" % port)
            text = self.js("return document.documentElement.outerHTML;")
            self.assertNotIn("vela-token", text)
            self.assertIn("answers only as", text)
        finally:
            foreign.shutdown()
            foreign.server_close()
            self.driver.go(self.url)
        self.assertEqual(self.pressed(), before, "a key was pressed from another site")

    def test_bad_and_foreign_requests_are_refused_with_a_line(self):
        port = self.box.read("run", "console.port")
        before = self.pressed()
        get = lambda path, host="127.0.0.1:" + port, extra="": (
            "GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n" % (path, host, extra)).encode()
        for raw, want in [
                (get("/", "attacker.example"), 421), (get("/events", "attacker.example:" + port), 421),
                (get("/box/cgi-bin/wardend.cgi", "127.0.0.1:1"), 421),
                (get("/keys", extra="Sec-Fetch-Site: cross-site\r\n"), 403),
                (get("/keys", extra="Sec-Fetch-Site: same-site\r\n"), 403),
                (get("/box/cgi-bin/wardend.cgi?mode=js", extra="Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: script\r\n"), 403),
                (get("/box/a\x01b"), 400)]:
            self.assertEqual(self.request(raw)[0], want, raw)
        for body, headers, token, want in [
                ("name=OK", {"Origin": None}, True, 403),            # no Origin
                ("name=OK", {"Origin": "http://127.0.0.1:1"}, True, 403),
                ("name=OK", {}, False, 403),                          # no token
                ("name=OK", {"X-Vela-Token": "guess"}, False, 403),
                ("name=OK", {"Content-Type": "text/plain"}, True, 403),
                ("", {}, True, 400),                                  # no key named
                ("name=OK", {"Content-Length": "abc"}, True, 400),
                ("name=\xff", {"Content-Length": "6"}, True, 400),    # not UTF-8
                ("x" * 5000, {}, True, 413)]:
            data = body.encode("latin-1")
            status, text = self.post("/key", data, headers, token)
            self.assertEqual(status, want, (body[:20], headers, text))
            self.assertEqual(text.count("\n"), 1, text)
        self.assertEqual(self.post("/key?name=OK", "", {}, True)[0], 403)  # parameters in the URL
        self.assertEqual(self.pressed(), before)
        self.assertNotIn("Traceback", self.box.read("logs", "console.log"))

    def test_a_held_key_ends_with_its_lease_and_idle_connections_stall_nothing(self):
        # Held and never renewed nor let go (a closed tab): the lease ends it within a second.
        start = len(self.pressed())
        self.assertEqual(self.post("/key", "name=CHANNELUP&action=down")[0], 200)
        time.sleep(3)
        held = self.pressed()[start:].count("KEY_CHANNELUP")
        self.assertGreaterEqual(held, 3)
        self.assertLessEqual(held, 14, "the hold outlived its lease")
        # Connections opened and left idle: the console answers beyond its bound at once, keeps
        # its threads bounded, and drops the idle ones.
        pid = int(self.box.read("run", "console.pid"))
        idle = [socket.create_connection(("127.0.0.1", int(self.box.read("run", "console.port"))))
                for _ in range(300)]
        try:
            status, _ = self.request(b"GET /keys HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n"
                                     % self.box.read("run", "console.port").encode())
            self.assertIn(status, (200, 503))
            with open("/proc/%d/status" % pid) as f:
                threads = int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))
            self.assertLess(threads, 100)
            wait_for("the console to serve again", lambda: self.request(
                b"GET /keys HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n"
                % self.box.read("run", "console.port").encode())[0] == 200, timeout=20)
        finally:
            for s in idle:
                s.close()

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
            self.assertEqual(self.post("/key", "name=VOLUMEUP&action=" + action)[0], 200)
        post("down")
        wait_for("three repeats of the held key", lambda: sum("KEY_VOLUMEUP press" in l for l in self.log_lines()) >= 3)
        post("up")
        wait_for("the held key's one release", lambda: sum("KEY_VOLUMEUP release" in l for l in self.log_lines()) == 1)
        time.sleep(0.5)
        self.assertEqual(sum("KEY_VOLUMEUP release" in l for l in self.log_lines()), 1)

        # The IR keyboard and pointer from the page: typed text arrives as keyboard records that
        # carry its characters, a pad button as a pointer packet of the chosen protocol.
        self.js("document.getElementById('text').value = 'Hi'; document.getElementById('type').click(); return 1;")
        wait_for("the typed characters", lambda: any("irkeyb" in l and "press" in l and "char=H" in l for l in self.log_lines())
                 and any("irkeyb" in l and "press" in l and "char=i" in l for l in self.log_lines()))
        self.js("document.getElementById('protocol').value = '4ppm';"
                "document.querySelector('#pad button[aria-label=\"pointer right\"]').click(); return 1;")
        wait_for("the pointer's packet", lambda: any("gpmdata ir buttons=0 x=8 y=0" in l for l in self.log_lines()))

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

    def test_the_head_end_panel_restarts_the_box_with_a_fault_and_back(self):
        # Runs last: the box goes down and up twice, its console with it, on the same port.
        def restart(fault, want):
            token = self.token()
            self.js("document.getElementById('fault').value = arguments[0];"
                    "document.getElementById('restart').click(); return 1;", fault)
            wait_for("the box's boot: " + want, lambda: want in self.box.read("run", "boot") and
                     self.token() not in (None, token), timeout=90)
            # The page came back by itself and shows the box it now drives.
            wait_for("the page to load itself again", lambda: self.js(
                "return document.querySelector('meta[name=\"vela-token\"]').content;") == self.token(), timeout=30)
            wait_for("the boot in the page", lambda: want in self.js("return document.getElementById('boot').textContent;"))
        restart("wrong-md5", "Failed to download configuration file")
        self.assertEqual(self.box.read("run", "headend-fault"), "wrong-md5")
        restart("", "ok")
        self.assertEqual(self.box.read("run", "headend-fault"), "")


if __name__ == "__main__":
    unittest.main()
