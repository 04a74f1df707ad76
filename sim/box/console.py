#!/usr/bin/env python3
"""The simulated box's web console: its TV screen live, its remote control, what its browser
receives, and its supervisor's, boot client's and hardware's state.

  console.py --state DIR --port PORT [--build DIR]

Served on 127.0.0.1:PORT, outside the box's network namespace; it reaches the box through its
state folder and Unix sockets only. One server-sent event stream (/events) carries everything
that changes: "screen" (a PNG as a data URL, sent when the picture changes), "input" (a line of
what the browser received), "state" (daemons, boot, hardware, as JSON). POST /key presses keys:
name=KEY_OK&action=click|down|up (down holds the key, sending repeat frames, until up).
GET /box/... is the box's own web server (lighttpd on its Unix socket), e.g. the status page
/box/cgi-bin/wardend.cgi?cmd=query&get=parameters=daemons.
"""
import argparse
import base64
import http.client
import http.server
import json
import os
import queue
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import box as boxlib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class Hub:
    """Fans events out to every open /events stream; keeps the latest of each kind for newcomers."""

    def __init__(self):
        self.lock = threading.Lock()
        self.clients = []
        self.latest = {}

    def subscribe(self):
        q = queue.Queue(maxsize=200)
        with self.lock:
            self.clients.append(q)
            for kind in ("screen", "state"):
                if kind in self.latest:
                    q.put((kind, self.latest[kind]))
        return q

    def unsubscribe(self, q):
        with self.lock:
            if q in self.clients:
                self.clients.remove(q)

    def publish(self, kind, data, keep=False):
        with self.lock:
            if keep:
                self.latest[kind] = data
            for q in self.clients:
                try:
                    q.put_nowait((kind, data))
                except queue.Full:
                    pass  # a stalled page loses events, never the server


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=30)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(self.unix_path)


class Console:
    def __init__(self, state, build):
        self.box = boxlib.Box(state, build)
        self.hub = Hub()
        self.keys = boxlib.load_keys(self.box.root)
        self.holds = {}  # key name -> threading.Event that ends the hold
        self.key_lock = threading.Lock()

    # -- the screen: tvscreen --stream under hwsim, restarted while the planes are not there yet
    def screen_loop(self):
        while True:
            p = subprocess.Popen([os.path.join(self.box.sim, "hwsim"), "--state", self.box.hw, "--",
                                  os.path.join(self.box.sim, "tvscreen"), "--stream", "--interval", "25"],
                                 env=self.box.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                while True:
                    head = p.stdout.readline()
                    if not head.startswith(b"FRAME "):
                        break
                    png = p.stdout.read(int(head.split()[1]))
                    url = "data:image/png;base64," + base64.b64encode(png).decode()
                    self.hub.publish("screen", url, keep=True)
            finally:
                p.kill()
                p.wait()
            time.sleep(0.5)

    # -- what the browser received: the input stand-in's log
    def input_loop(self):
        path = os.path.join(self.box.logs, "input.log")
        pos = 0  # from the start: a page opened later shows what came before
        while True:
            try:
                with open(path, "rb") as f:
                    f.seek(pos)
                    data = f.read()
            except OSError:
                data = b""
            if data and b"\n" in data:
                done = data[:data.rindex(b"\n") + 1]
                pos += len(done)
                for line in done.decode(errors="replace").splitlines():
                    self.hub.publish("input", line)
            time.sleep(0.003)  # a record shows in the page within milliseconds

    # -- daemons, boot and hardware, pushed when they change
    def snapshot(self):
        b = self.box
        # Every long-running process as the box's init last saw it (pid, and registered,
        # answering or not running), the box's problem, and wardend's error events.
        health, _, _ = b.health()
        daemons = {name: {"pid": health.get(name, (0, "-"))[0], "state": health.get(name, (0, "-"))[1]}
                   for name in boxlib.SERVICES}
        hw = b.hardware()
        return {"boot": b.read("run", "boot") or ("starting: " + b.read("run", "step")),
                "bootKind": b.read("run", "boot-kind"), "params": b.read("run", "params"),
                "problem": b.problem(), "events": tail(os.path.join(b.logs, "notify.log"), 10),
                "daemons": daemons, "hardware": hw, "vbcLog": tail(os.path.join(b.logs, "vbc.log"), 40)}

    def state_loop(self):
        last = None
        while True:
            try:
                snap = json.dumps(self.snapshot())
                if snap != last:
                    self.hub.publish("state", snap, keep=True)
                    last = snap
            except Exception as e:  # the box may be half up; try again
                print("console: state: %s" % e, file=sys.stderr)
            time.sleep(0.5)

    # -- keys
    def key(self, name, action):
        name = boxlib.key_name(self.keys, name)
        if action == "click":
            with self.key_lock:
                boxlib.press(self.box, self.keys, name)
        elif action == "down":
            stop = threading.Event()
            with self.key_lock:
                old = self.holds.pop(name, None)
                if old:
                    old.set()
                self.holds[name] = stop
            threading.Thread(target=self.hold, args=(name, stop), daemon=True).start()
        elif action == "up":
            with self.key_lock:
                stop = self.holds.pop(name, None)
            if stop:
                stop.set()
        else:
            raise boxlib.BoxError("action must be click, down or up")
        return name

    def hold(self, name, stop):
        """A held key: its first frame, then a repeat frame every 114 ms (RC5's frame period) with
        the same toggle bit, until the button is let go."""
        with boxlib.ir_lock(self.box):
            frame = boxlib.new_press(self.box, self.keys, name)
        while True:
            started = time.monotonic()
            with boxlib.ir_lock(self.box):
                boxlib.play(self.box, frame)
            if stop.wait(max(0.0, 0.114 - (time.monotonic() - started))):
                return


def tail(path, lines):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def make_handler(console):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def send(self, code, body, ctype="text/plain; charset=utf-8"):
            data = body if isinstance(body, bytes) else body.encode()
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path in ("/", "/index.html"):
                with open(os.path.join(HERE, "console", "index.html"), "rb") as f:
                    self.send(200, f.read(), "text/html; charset=utf-8")
            elif url.path == "/keys":
                self.send(200, json.dumps({k: list(v) for k, v in console.keys.items()}), "application/json")
            elif url.path == "/events":
                self.events()
            elif url.path.startswith("/box/"):
                self.proxy(self.path[4:])
            else:
                self.send(404, "not found\n")

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            form = urllib.parse.parse_qs(self.rfile.read(length).decode() if length else url.query)
            if url.path == "/power":
                # The box's own paths: a reboot through wardend ("init 6"), power off as `down`.
                action = form.get("action", [""])[0]
                if action == "reboot":
                    boxlib.ipc_call(console.box.ipc, "wardend", "cmd=reboot&from=console", None)
                    self.send(200, "rebooting\n")
                elif action == "off":
                    self.send(200, "powering off\n")
                    subprocess.Popen([sys.executable, os.path.join(HERE, "box.py"), "down", "--state",
                                      console.box.state], start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                else:
                    self.send(400, "action must be reboot or off\n")
                return
            if url.path != "/key":
                self.send(404, "not found\n")
                return
            try:
                name = console.key(form.get("name", [""])[0], form.get("action", ["click"])[0])
                self.send(200, name + "\n")
            except boxlib.BoxError as e:
                self.send(400, "%s\n" % e)

        def proxy(self, path):
            try:
                conn = UnixHTTPConnection(os.path.join(console.box.run, "lighttpd.sock"))
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read()
                self.send(r.status, body, r.getheader("Content-Type") or "text/html")
            except OSError as e:
                self.send(502, "the box's web server does not answer: %s\n" % e)

        def events(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            q = console.hub.subscribe()
            try:
                self.wfile.write(b": hello\n\n")
                self.wfile.flush()
                while True:
                    try:
                        kind, data = q.get(timeout=15)
                        lines = "".join("data: %s\n" % l for l in data.split("\n"))
                        self.wfile.write(("event: %s\n%s\n" % (kind, lines)).encode())
                    except queue.Empty:
                        self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
            except OSError:
                pass
            finally:
                console.hub.unsubscribe(q)
                self.close_connection = True

    return Handler


def main():
    ap = argparse.ArgumentParser(description="The simulated box's web console.")
    ap.add_argument("--state", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--build")
    a = ap.parse_args()
    console = Console(a.state, a.build)
    for loop in (console.screen_loop, console.input_loop, console.state_loop):
        threading.Thread(target=loop, daemon=True).start()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), make_handler(console))
    server.daemon_threads = True
    print("console on http://127.0.0.1:%d/" % a.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
