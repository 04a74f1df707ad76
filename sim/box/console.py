#!/usr/bin/env python3
"""The simulated box's web console: its TV screen live, its remote control, what its browser
receives, and its supervisor's, boot client's and hardware's state.

  console.py --state DIR --port PORT [--build DIR]

Served on 127.0.0.1:PORT, outside the box's network namespace; it reaches the box through its
state folder and Unix sockets only. One server-sent event stream (/events) carries everything
that changes: "screen" (a PNG as a data URL, sent when the picture changes), "input" (a line of
what the browser received), "boxlog" (a line of the box's init, start-up or error events),
"state" (daemons, boot, hardware, as JSON). POST /key presses keys:
name=KEY_OK&action=click|down|up (down holds the key, sending repeat frames, for a lease of a
second that another "down" renews, or until up). GET /box/... is the box's own web server
(lighttpd on its Unix socket), e.g. the status page
/box/cgi-bin/wardend.cgi?cmd=query&get=parameters=daemons.

Only the console's own page drives the box: every request must name one of the console's own
host names (127.0.0.1:PORT, localhost:PORT, [::1]:PORT; else 421, which ends DNS rebinding); a
request a browser marks as coming from another site is refused (403), and so is a change (a POST)
without the console's own Origin, its random token (served in the page's vela-token meta tag,
sent back in X-Vela-Token) and a form body of at most MAX_BODY bytes (parameters in the URL are
refused). Connections are bounded (MAX_CONNECTIONS, beyond them 503) and idle ones time out.
"""
import argparse
import base64
import collections
import ctypes
import http.client
import http.server
import json
import hmac
import os
import queue
import secrets
import select
import shlex
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import box as boxlib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LEASE = 1.0           # seconds a held key lasts unless the page renews it
MAX_BODY = 4096       # bytes of a request's form body
MAX_CONNECTIONS = 64  # connections served at once; more are answered 503 at once
MAX_STREAMS = 16      # open event streams among them
IDLE_SECONDS = 5      # a connection that sends nothing (or reads nothing) for this long is closed


class Hub:
    """Fans events out to every open /events stream; keeps the latest of each kind for newcomers."""

    def __init__(self):
        self.lock = threading.Lock()
        self.watched = threading.Condition(self.lock)
        self.clients = []
        self.latest = {}
        self.backlog: dict[str, collections.deque] = {kind: collections.deque(maxlen=300)
                                                      for kind in ("input", "boxlog")}
        self.unwatched_since = time.monotonic()

    def wait_for_viewers(self):
        """Returns once a page is open: what only a page shows is not made for nobody."""
        with self.lock:
            self.watched.wait_for(lambda: self.clients)

    def unwatched_for(self):
        """Seconds since the last page closed (0 while one is open)."""
        with self.lock:
            return 0.0 if self.clients else time.monotonic() - self.unwatched_since

    def subscribe(self):
        q: queue.Queue = queue.Queue(maxsize=1000)
        with self.lock:
            self.clients.append(q)
            self.watched.notify_all()
            for kind in ("screen", "state"):
                if kind in self.latest:
                    q.put((kind, self.latest[kind]))
            # A page opened later shows the lines that came before (the last few hundred).
            for kind, lines in self.backlog.items():
                for line in list(lines)[-(q.maxsize // 2 - 2):]:
                    q.put((kind, line))
        return q

    def unsubscribe(self, q):
        with self.lock:
            if q in self.clients:
                self.clients.remove(q)
                if not self.clients:
                    self.unwatched_since = time.monotonic()

    def publish(self, kind, data, keep=False):
        with self.lock:
            if keep:
                self.latest[kind] = data
            if kind in self.backlog:
                self.backlog[kind].append(data)
            for q in self.clients:
                try:
                    q.put_nowait((kind, data))
                except queue.Full:
                    pass  # a stalled page loses events, never the server


class Watch:
    """Waits for a change in a folder (a file written, made or renamed into it) with inotify, so
    that a record shows in the page within milliseconds and an idle box costs nothing; where
    inotify is missing, a wait is a plain sleep."""
    IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x2, 0x8, 0x80, 0x100

    def __init__(self, folder):
        self.fd = -1
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
            if fd >= 0 and libc.inotify_add_watch(fd, os.fsencode(folder), self.IN_MODIFY | self.IN_CLOSE_WRITE |
                                                  self.IN_MOVED_TO | self.IN_CREATE) >= 0:
                self.fd = fd
            elif fd >= 0:
                os.close(fd)
        except (OSError, AttributeError):
            pass

    def wait(self, timeout):
        if self.fd < 0:
            time.sleep(min(timeout, 0.05))
            return
        if select.select([self.fd], [], [], timeout)[0]:
            try:
                while os.read(self.fd, 65536):
                    pass
            except BlockingIOError:
                pass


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
        self.holds = {}  # key name -> {"stop": Event that ends the hold, "until": its lease}
        self.hw_stamp, self.hw_time, self.hw_text = None, 0.0, ""
        self.token = secrets.token_urlsafe(24)  # proves a change comes from the console's page
        self.streams = threading.BoundedSemaphore(MAX_STREAMS)
        self.key_lock = threading.Lock()

    # -- the screen: tvscreen --stream under hwsim while a page is open (and 5 s more, for a page
    # loaded again), restarted while the planes are not there yet
    def screen_loop(self):
        while True:
            self.hub.wait_for_viewers()
            p = subprocess.Popen([os.path.join(self.box.sim, "hwsim"), "--state", self.box.hw, "--",
                                  os.path.join(self.box.sim, "tvscreen"), "--stream", "--interval", "25"],
                                 env=self.box.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            threading.Thread(target=self.stop_unwatched, args=(p,), daemon=True).start()
            assert p.stdout is not None  # a pipe, asked for above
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
            if self.hub.unwatched_for() == 0:
                time.sleep(0.5)  # it ended by itself: the screen is not there yet

    def stop_unwatched(self, p):
        while p.poll() is None:
            if self.hub.unwatched_for() > 5:
                p.kill()
                return
            time.sleep(1)

    # -- what the browser received (the input stand-in's log) and the box's own log lines
    def follow(self, names, publish, interval):
        """Lines appended to log files of the box, from their start (a page opened later shows
        what came before); a file that shrank (made anew) is read from its start again. Woken
        by the kernel when the logs change, else every `interval` s."""
        pos = dict.fromkeys(names, 0)
        watch = Watch(self.box.logs)
        while True:
            for name in names:
                try:
                    with open(os.path.join(self.box.logs, name), "rb") as f:
                        if os.fstat(f.fileno()).st_size < pos[name]:
                            pos[name] = 0
                        f.seek(pos[name])
                        data = f.read(1 << 20)
                except OSError:
                    data = b""
                if b"\n" in data:
                    done = data[:data.rindex(b"\n") + 1]
                    pos[name] += len(done)
                    for line in done.decode(errors="replace").splitlines():
                        publish(name, line)
            watch.wait(interval)

    def input_loop(self):
        self.follow(["input.log"], lambda name, line: self.hub.publish("input", line), 1.0)

    def boxlog_loop(self):
        # The init's log (restarts, reboots, reloads asked on "bootapp"), the start-up's, and
        # the error events that arrive on "notify".
        self.follow(["init.log", "rcS.log", "notify.log"],
                    lambda name, line: self.hub.publish("boxlog", "%s: %s" % (name[:-4], line)), 1.0)

    # -- daemons, boot and hardware, pushed when they change
    def snapshot(self):
        b = self.box
        # Every long-running process as the box's init last saw it (pid, and registered,
        # answering or not running), the box's problem, and wardend's error events.
        health, _, _ = b.health()
        daemons = {name: {"pid": health.get(name, (0, "-"))[0], "state": health.get(name, (0, "-"))[1]}
                   for name in boxlib.SERVICES}
        hw = self.hardware()
        return {"boot": b.read("run", "boot") or ("starting: " + b.read("run", "step")),
                "bootKind": b.read("run", "boot-kind"), "params": b.read("run", "params"),
                "problem": b.problem(), "events": tail(os.path.join(b.logs, "notify.log"), 10),
                "daemons": daemons, "hardware": hw, "vbcLog": tail(os.path.join(b.logs, "vbc.log"), 40),
                "fault": b.read("run", "headend-fault"), "faults": boxlib.HEADEND_FAULTS,
                "sharedHeadend": b.read("run", "headend-of")}

    def hardware(self):
        """hwsim's view of the machine, asked again (a process started) only when a device's
        state changed in the hardware folder, or every 10 s."""
        stamp = 0
        try:
            for d in os.scandir(self.box.hw):
                stamp = max(stamp, d.stat(follow_symlinks=False).st_mtime_ns)
                if d.is_dir(follow_symlinks=False):
                    for f in os.scandir(d.path):
                        stamp = max(stamp, f.stat(follow_symlinks=False).st_mtime_ns)
        except OSError:
            pass
        now = time.monotonic()
        if stamp != self.hw_stamp or now - self.hw_time > 10:
            self.hw_stamp, self.hw_time, self.hw_text = stamp, now, self.box.hardware()
        return self.hw_text

    def state_loop(self):
        last = None
        while True:
            self.hub.wait_for_viewers()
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
            boxlib.press(self.box, self.keys, name)
        elif action == "down":
            # A new hold, or the page renewing the lease of one that runs: a held button sends
            # "down" again every few hundred ms, so a closed tab or a lost request lets go.
            with self.key_lock:
                hold = self.holds.get(name)
                if hold and not hold["stop"].is_set():
                    hold["until"] = time.monotonic() + LEASE
                    return name
                hold = {"stop": threading.Event(), "until": time.monotonic() + LEASE}
                self.holds[name] = hold
            threading.Thread(target=self.hold, args=(name, hold), daemon=True).start()
        elif action == "up":
            with self.key_lock:
                hold = self.holds.pop(name, None)
            if hold:
                hold["stop"].set()
        else:
            raise boxlib.BoxError("action must be click, down or up")
        return name

    # -- the head-end's faults
    def restart_with_fault(self, fault):
        """The box down and up again with its head-end showing one fault ("" for none): the
        boot's failure paths, as `box.sh up --headend-fault` shows them. The console ends with
        the box; the new one answers on the same port, and the page loads itself again."""
        if fault and fault not in boxlib.HEADEND_FAULTS:
            raise Refused(400, "no head-end fault %s; the faults are: %s" % (fault, " ".join(boxlib.HEADEND_FAULTS)))
        if self.box.read("run", "headend-of"):
            raise Refused(400, "this box shares the head-end of %s: its faults are that box's"
                          % self.box.read("run", "headend-of"))
        box_py = [sys.executable, os.path.join(HERE, "box.py")]
        state = ["--state", self.box.state]
        up = box_py + ["up"] + state + ["--console-port", self.box.read("run", "console.port")]
        tick = self.box.read("run", "tick")
        if tick:
            up += ["--tick", tick]
        if fault:
            up += ["--headend-fault", fault]
        # Without the box's mark in its environment, so that `down` does not end the restart.
        env = {k: v for k, v in os.environ.items() if k != "VELA_BOX_STATE"}
        script = "%s; exec %s" % (" ".join(shlex.quote(a) for a in box_py + ["down"] + state),
                                  " ".join(shlex.quote(a) for a in up))
        with open(os.path.join(self.box.state, "restart.log"), "ab") as log:
            subprocess.Popen(["/bin/sh", "-c", script], env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                             stdout=log, stderr=log)
        return "restarting with %s" % ("the head-end's fault " + fault if fault else "a whole head-end")

    # -- the IR keyboard and pointer
    def pointer_or_keyboard(self, what, value):
        """Text typed on the IR keyboard, or a pointer move or click, played as IR frames of the
        chosen protocol (rcmm or 4ppm), the path a real keyboard's or pointer's light takes."""
        import irinput  # the IR keyboard's and pointer's frames
        protocol = value("protocol", "rcmm")
        if what == "type":
            text = value("text")
            if not text or len(text) > 200:
                raise boxlib.BoxError("type 1 to 200 characters")
            irinput.type_text(self.box, text, protocol)
            return "typed %d characters" % len(text)
        if what == "point":
            try:
                dx, dy = int(value("dx", "0")), int(value("dy", "0"))
            except ValueError:
                raise boxlib.BoxError("dx and dy are whole numbers")
            irinput.point(self.box, dx, dy, protocol)
            return "moved %d %d" % (dx, dy)
        irinput.click(self.box, protocol)
        return "clicked"

    def hold(self, name, hold):
        """A held key: its first frame, then a repeat frame every 114 ms (RC5's frame period) with
        the same toggle bit, until the button is let go or its lease runs out."""
        try:
            with boxlib.ir_lock(self.box):
                frame = boxlib.new_press(self.box, self.keys, name)
            while True:
                started = time.monotonic()
                with self.key_lock:
                    if started > hold["until"]:
                        hold["stop"].set()
                if hold["stop"].is_set():
                    return
                with boxlib.ir_lock(self.box):
                    boxlib.play(self.box, frame)
                if hold["stop"].wait(max(0.0, 0.114 - (time.monotonic() - started))):
                    return
        except (boxlib.BoxError, OSError) as e:
            print("console: holding %s: %s" % (name, e), file=sys.stderr)
        finally:
            hold["stop"].set()
            with self.key_lock:
                if self.holds.get(name) is hold:
                    del self.holds[name]


def tail(path, lines):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


class Refused(Exception):
    """A request answered with an error status and a one-line reason."""

    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code


def make_handler(console, port):
    hosts = {"127.0.0.1:%d" % port, "localhost:%d" % port, "[::1]:%d" % port}
    origins = {"http://" + h for h in hosts}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = IDLE_SECONDS

        def log_message(self, fmt, *args):
            pass

        def send(self, code, body, ctype="text/plain; charset=utf-8", frame="DENY"):
            data = body if isinstance(body, bytes) else body.encode()
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.security_headers(frame)
            if code >= 400:
                self.close_connection = True
            self.end_headers()
            self.wfile.write(data)

        def security_headers(self, frame="DENY"):
            # Another site may neither embed what the console answers (a script or an image of
            # it would leak the box's state) nor frame its page.
            self.send_header("Cache-Control", "no-store")
            self.send_header("X-Content-Type-Options", "nosniff")
            self.send_header("Cross-Origin-Resource-Policy", "same-origin")
            self.send_header("X-Frame-Options", frame)
            self.send_header("Referrer-Policy", "no-referrer")

        def checked(self, method):
            """Runs a method's handler with the checks every request passes; a refusal or a
            fault of ours is one line to the client, never a dropped connection."""
            try:
                host = (self.headers.get("Host") or "").strip().lower()
                if host not in hosts:
                    raise Refused(421, "this console answers only as %s" % " or ".join(sorted(hosts)))
                # What a browser marks as sent by another site (a form, a fetch, a script or an
                # image tag) reads and changes nothing; a link followed to the page itself is fine.
                site = self.headers.get("Sec-Fetch-Site")
                navigate = (self.headers.get("Sec-Fetch-Mode") == "navigate" and
                            self.headers.get("Sec-Fetch-Dest") == "document")
                if site not in (None, "same-origin", "none") and not (navigate and method == "GET"):
                    raise Refused(403, "requests from other sites are refused")
                origin = self.headers.get("Origin")
                if origin is not None and origin not in origins and not (navigate and method == "GET"):
                    raise Refused(403, "requests from other origins are refused")
                if any(ord(c) < 0x21 or ord(c) == 0x7f for c in self.path):
                    raise Refused(400, "a control character in the path")
                (self.get if method == "GET" else self.post)()
            except Refused as e:
                self.send(e.code, "%s\n" % e)
            except (BrokenPipeError, ConnectionResetError, TimeoutError):
                self.close_connection = True
            except Exception as e:  # a fault of ours: said in one line, the server goes on
                print("console: %s %s: %s: %s" % (method, self.path[:200], type(e).__name__, e), file=sys.stderr)
                try:
                    self.send(500, "the console failed: %s\n" % type(e).__name__)
                except OSError:
                    self.close_connection = True

        def do_GET(self):
            self.checked("GET")

        def do_POST(self):
            self.checked("POST")

        def do_HEAD(self):
            self.send(405, "")

        do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD

        def get(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path in ("/", "/index.html"):
                with open(os.path.join(HERE, "console", "index.html"), encoding="utf-8") as f:
                    page = f.read().replace("@VELA_TOKEN@", console.token)
                title = getattr(console, "TITLE", "")
                if title:  # the box's processor, where it is not this PC's
                    page = page.replace("<title>VelaOne console</title>", "<title>VelaOne console: %s</title>" % title)
                    page = page.replace("<h1>VelaOne ", "<h1>VelaOne <small>%s</small> " % title)
                self.send(200, page, "text/html; charset=utf-8")
            elif url.path == "/keys":
                self.send(200, json.dumps({k: list(v) for k, v in console.keys.items()}), "application/json")
            elif url.path == "/events":
                self.events()
            elif url.path.startswith("/box/"):
                self.proxy(self.path[4:])
            else:
                raise Refused(404, "not found")

        def form(self):
            """The parameters of a change: only from the console's page (its origin and its token)
            and only from a form body of bounded size."""
            if self.headers.get("Origin") not in origins:
                raise Refused(403, "a change must come from the console's own page (Origin)")
            if not hmac.compare_digest(self.headers.get("X-Vela-Token", ""), console.token):
                raise Refused(403, "a change must carry the console's token (X-Vela-Token)")
            if urllib.parse.urlsplit(self.path).query:
                raise Refused(403, "parameters are taken from the form body only")
            ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
            if ctype != "application/x-www-form-urlencoded":
                raise Refused(403, "the body must be a form (application/x-www-form-urlencoded)")
            if self.headers.get("Transfer-Encoding"):
                raise Refused(400, "a body must be sent whole, with its Content-Length")
            length = self.headers.get("Content-Length", "")
            if not length.isdigit():
                raise Refused(400 if length else 411, "a Content-Length in digits is needed")
            if int(length) > MAX_BODY:
                raise Refused(413, "a body of at most %d bytes" % MAX_BODY)
            body = self.rfile.read(int(length))
            if len(body) != int(length):
                raise Refused(400, "the body ended early")
            try:
                return urllib.parse.parse_qs(body.decode("utf-8", errors="strict"), keep_blank_values=True,
                                             errors="strict", max_num_fields=20)
            except (UnicodeDecodeError, ValueError):
                raise Refused(400, "the body is not a UTF-8 form")

        def post(self):
            path = urllib.parse.urlsplit(self.path).path
            if path not in ("/key", "/power", "/type", "/point", "/click", "/headend"):
                raise Refused(404, "not found")
            form = self.form()
            value = lambda name, default="": form.get(name, [default])[0]
            if path == "/power":
                # The box's own paths: a reboot through wardend ("init 6"), power off as `down`.
                if value("action") == "reboot" and isinstance(console, VMConsole):
                    raise Refused(400, "a reboot is not reached in the MIPS VM yet: power off and up")
                if value("action") == "reboot":
                    boxlib.ipc_call(console.box.ipc, "wardend", "cmd=reboot&from=console", None)
                    self.send(200, "rebooting\n")
                elif value("action") == "off":
                    self.send(200, "powering off\n")
                    subprocess.Popen([sys.executable, os.path.join(HERE, "box.py"), "down", "--state",
                                      console.box.state], start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                else:
                    raise Refused(400, "action must be reboot or off")
                return
            if path == "/headend":
                self.send(200, console.restart_with_fault(value("fault")) + "\n")
                return
            try:
                if path == "/key":
                    answer = console.key(value("name"), value("action", "click"))
                else:
                    answer = console.pointer_or_keyboard(path[1:], value)
            except boxlib.BoxError as e:
                raise Refused(400, str(e))
            self.send(200, answer + "\n")

        def proxy(self, path):
            if isinstance(console, VMConsole):
                # In the VM the console's one page of the box's web server, fetched there.
                if path != VMConsole.STATUS_PAGE:
                    raise Refused(404, "in the MIPS VM the console shows only the box's status page")
                try:
                    body = console.vm.call("page", timeout=20)
                except boxlib.BoxError as e:
                    raise Refused(502, "the box's web server does not answer: %s" % e)
                self.send(200, body, "text/html; charset=utf-8", frame="SAMEORIGIN")
                return
            try:
                conn = UnixHTTPConnection(os.path.join(console.box.run, "lighttpd.sock"))
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read(8 << 20)
                conn.close()
            except OSError as e:
                raise Refused(502, "the box's web server does not answer: %s" % e)
            # The box's pages are framed by the console's own page, by no other.
            self.send(r.status, body, r.getheader("Content-Type") or "text/html", frame="SAMEORIGIN")

        def events(self):
            if not console.streams.acquire(blocking=False):
                raise Refused(503, "too many event streams are open")
            q = console.hub.subscribe()
            try:
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.security_headers()
                self.end_headers()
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
                console.streams.release()
                self.close_connection = True

    return Handler


class Server(http.server.ThreadingHTTPServer):
    """A thread per connection, at most MAX_CONNECTIONS of them: a connection beyond is answered
    503 at once by the accepting thread, so held connections never stall the ones that follow."""
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address, handler):
        super().__init__(address, handler)
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)

    def process_request(self, request, client_address):
        if not self.slots.acquire(blocking=False):
            try:
                request.settimeout(1)
                request.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                b"Retry-After: 1\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()


class VMConsole(Console):
    """The console of a box in the MIPS VM (sim/box/vmbox.py): the same page, rules and events,
    with the box reached over HTTP through the VM's forwarded port (its control CGI) instead of
    its state folder and sockets, which live in the guest's memory. The screen and the logs are
    asked for once a second (each is a program run emulated in the guest); a click is one key
    press, and a held button presses once."""

    TITLE = "MIPS32 (emulated)"
    STATUS_PAGE = "/cgi-bin/wardend.cgi?cmd=query&get=parameters=daemons"

    def __init__(self, state, build):
        import vmbox
        super().__init__(state, vmbox.BUILD)
        self.vm = vmbox.VMBox(state)
        self.box = self.vm.box
        self.status_text = ""

    def screen_loop(self):
        last = None
        while True:
            self.hub.wait_for_viewers()
            try:
                png = self.vm.call("screen", timeout=30)
                if png.startswith(b"\x89PNG") and png != last:
                    last = png
                    self.hub.publish("screen", "data:image/png;base64," + base64.b64encode(png).decode(), keep=True)
            except boxlib.BoxError:
                pass
            time.sleep(1)

    def follow_vm(self, names, publish):
        pos = dict.fromkeys(names, 0)
        while True:
            self.hub.wait_for_viewers()
            for name in names:
                try:
                    data = self.vm.call("logs", name=name)
                except boxlib.BoxError:
                    continue
                if len(data) < pos[name]:
                    pos[name] = 0
                data = data[pos[name]:]
                if b"\n" in data:
                    done = data[:data.rindex(b"\n") + 1]
                    pos[name] += len(done)
                    for line in done.decode(errors="replace").splitlines():
                        publish(name, line)
            time.sleep(1)

    def input_loop(self):
        self.follow_vm(["input"], lambda name, line: self.hub.publish("input", line))

    def boxlog_loop(self):
        self.follow_vm(["init", "rcS", "notify"], lambda name, line: self.hub.publish("boxlog", "%s: %s" % (name, line)))

    def snapshot(self):
        try:
            text = self.vm.call("status", timeout=20).decode(errors="replace")
            problem = ""
        except boxlib.BoxError as e:
            text, problem = "", str(e)
        field = lambda name: next((l.split(":", 1)[1].strip() for l in text.splitlines()
                                   if l.startswith(name + ":")), "")
        daemons = {}
        for line in text.splitlines():
            words = line.split(None, 2)
            if line.startswith("  ") and len(words) == 3 and words[0] in boxlib.SERVICES:
                daemons[words[0]] = {"pid": int(words[1]) if words[1].isdigit() else 0, "state": words[2]}
        boot = field("boot")
        health = field("health")
        if not problem and health.startswith("BROKEN: "):
            problem = health[len("BROKEN: "):]
        hw = text.split("hardware:", 1)[1].split("\n", 1)[-1] if "hardware:" in text else ""
        return {"boot": boot.rsplit(" (", 1)[0] or "starting", "bootKind": boot.rsplit(" (", 1)[-1].rstrip(")"),
                "params": field("params"), "problem": problem, "events": [], "daemons": daemons,
                "hardware": hw, "vbcLog": "", "fault": "", "faults": {}, "sharedHeadend": "",
                "target": self.TITLE}

    def key(self, name, action):
        name = boxlib.key_name(self.keys, name)
        if action == "down":
            # The page renews a hold every few hundred ms: one press for the whole hold.
            with self.key_lock:
                renewed = self.holds.get(name, 0) > time.monotonic()
                self.holds[name] = time.monotonic() + LEASE
            if renewed:
                return name
        if action in ("click", "down"):
            self.vm.call("key", name=name, hold=1)
        elif action == "up":
            with self.key_lock:
                self.holds.pop(name, None)
        else:
            raise boxlib.BoxError("action must be click, down or up")
        return name

    def restart_with_fault(self, fault):
        raise boxlib.BoxError("the head-end's faults are for a box on this PC")

    def pointer_or_keyboard(self, what, value):
        import contextlib
        import io
        protocol = value("protocol", "rcmm")
        if what == "type":
            text = value("text")
            if not text or len(text) > 200:
                raise boxlib.BoxError("type 1 to 200 characters")
            args = [text]
        elif what == "point":
            args = [value("dx", "0"), value("dy", "0")]
        else:
            args = []
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            self.vm.ir_input(what, args, protocol)
        return said.getvalue().strip()


def main():
    ap = argparse.ArgumentParser(description="The simulated box's web console.")
    ap.add_argument("--state", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--build")
    a = ap.parse_args()
    import vmbox
    console = (VMConsole if vmbox.is_vm(a.state) else Console)(a.state, a.build)
    for loop in (console.screen_loop, console.input_loop, console.state_loop, console.boxlog_loop):
        threading.Thread(target=loop, daemon=True).start()
    server = Server(("127.0.0.1", a.port), make_handler(console, a.port))
    print("console on http://127.0.0.1:%d/" % a.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
