"""Headless Chromium for the project's browser tests, driven over the WebDriver protocol through
chromedriver (plain HTTP, no packages), and the small helpers those tests share: loopback ports,
waiting for a condition, background processes ended by their pid."""
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

CHROMIUM = os.environ.get("VELA_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("VELA_CHROMEDRIVER", "/usr/bin/chromedriver")
STEP_TIMEOUT = 20  # seconds for any one wait

# Everything here is on loopback: never go through a proxy the environment may name.
LOCAL = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = check()
            if result:
                return result
        except (OSError, urllib.error.URLError, ValueError):
            pass
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(0.05)


class Processes:
    """Background processes, ended by their pid in reverse order of start."""

    def __init__(self, logdir):
        self.procs = []
        self.logdir = logdir

    def start(self, name, argv, env=None):
        log = open(os.path.join(self.logdir, name + ".log"), "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             env=env, start_new_session=True)
        log.close()
        self.procs.append((name, p))
        return p

    def log(self, name):
        try:
            with open(os.path.join(self.logdir, name + ".log"), "rb") as f:
                return f.read().decode(errors="replace")[-3000:]
        except OSError:
            return ""

    def stop_all(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                # chromedriver and chromium run in their own session: end the whole group we made.
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait(timeout=5)


class WebDriver:
    """The few WebDriver commands the tests use, over plain HTTP."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with LOCAL.open(req, timeout=60) as r:
                return json.loads(r.read().decode())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, e.read().decode()[:2000]))

    def ready(self):
        return self.call("GET", "/status").get("ready")

    def open(self, profile, extra_args=()):
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--no-proxy-server", "--user-data-dir=" + profile] + list(extra_args)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "pageLoadStrategy": "normal",
            "timeouts": {"pageLoad": STEP_TIMEOUT * 1000, "script": STEP_TIMEOUT * 1000},
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def close(self):
        if self.session:
            try:
                self.call("DELETE", "/session/" + self.session)
            except (AssertionError, OSError, urllib.error.URLError):
                pass
            self.session = None

    def s(self, path):
        return "/session/" + self.session + path

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def url(self):
        return self.call("GET", self.s("/url"))

    def find(self, using, value):
        found = self.call("POST", self.s("/elements"), {"using": using, "value": value})
        return [list(e.values())[0] for e in found]

    def click(self, element):
        self.call("POST", self.s("/element/%s/click" % element), {})

    def script(self, code, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": code, "args": list(args)})


    def screenshot(self):
        """The page as PNG bytes."""
        import base64
        return base64.b64decode(self.call("GET", self.s("/screenshot")))

    def window(self, width, height):
        self.call("POST", self.s("/window/rect"), {"width": width, "height": height})
