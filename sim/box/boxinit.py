"""The box's init, inside the box's network namespace: it plays the start scripts and keeps
every long-running process of the box running, one of each, and owns the channels "init",
"notify" and "bootapp"."""
import os
import signal
import socket
import subprocess
import time

from boxstate import (DAEMON_MEMNOW, GIVE_UP_GRACE, SAP, SERVICES, SOFTWARE, START_WAIT,
    WARDEND_MISSES, WATCHED, last_line, write, write_health)
from boxprocs import ipc_call, kill, parse_message, spawn, zombie


class Init:
    """The box's init, inside the network namespace: starts the head-end, plays the start
    scripts, then keeps every long-running process of the box running, one of each."""

    def __init__(self, box):
        self.box = box
        self.env = box.env()
        self.stopping = False
        self.channels = {}
        self.rcs = None  # the start scripts (or a reload's boot) while they run
        self.rcs_kind = None
        self.started = {}  # name -> (pid or None, time of the start)
        self.unregistered = {}  # pid -> time the init saw wardend had given it up
        self.wardend_misses = 0
        self.misses = {}  # name -> unanswered probes in a row (inputview, lighttpd)
        self.pending = {}  # name -> (the start's process, when it began) while a start runs
        self.limits = {}  # daemon -> (vsz_max, rss_max, level) from wardend's last answer
        self.down_since = {}  # name -> time it was first seen not running
        self.reported = {}
        self.shared = box.read("run", "headend-of")  # the box whose head-end this one shares
        self.calm = False  # up and whole at the last look
        self.health_written = None  # what write_health last wrote

    def log(self, text):
        with open(os.path.join(self.box.logs, "init.log"), "a") as f:
            f.write("%s init: %s\n" % (time.strftime("%T"), text))

    # -- channels the init owns
    def open_channels(self):
        for name in ("init", "notify", "bootapp"):
            path = os.path.join(self.box.ipc, name)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            try:
                os.unlink(path)
            except OSError:
                pass
            s.bind(path)
            os.chmod(path, 0o770)
            self.channels[s] = name

    def serve_channels(self, timeout):
        import select
        ready, _, _ = select.select(list(self.channels), [], [], timeout)
        for s in ready:
            try:
                data = s.recv(4096)
            except OSError:
                continue
            text = data.split(b"\0", 1)[0].decode(errors="replace")
            fields = parse_message(text)
            name = self.channels[s]
            if name == "notify":
                # wardend's error events: kept where the console and status show them.
                with open(os.path.join(self.box.logs, "notify.log"), "a") as f:
                    f.write("%s event %s from %s: %s\n" % (time.strftime("%T"), fields.get("event", "?"),
                                                          fields.get("from", "?"), fields.get("message", "")))
            elif name == "bootapp" and fields.get("cmd") == "config":
                self.log("bootapp: configuration reload asked by %s; running the boot client again"
                         % fields.get("from", "?"))
                self.run_boot()
            elif name == "init" and fields.get("cmd") == "headend" and not self.shared:
                self.log("the head-end is started again (asked by %s: a box joined it)" % fields.get("from", "?"))
                old = self.box.named()["headend"]
                for pid in old:
                    kill(pid, signal.SIGTERM)
                deadline = time.monotonic() + 5  # its claim on the groups goes with it
                while any(os.path.exists("/proc/%d" % pid) and not zombie(pid) for pid in old):
                    if time.monotonic() > deadline:
                        for pid in old:
                            kill(pid, signal.SIGKILL)
                    time.sleep(0.02)
                problem = self.start_headend()
                if problem:
                    self.log(problem)
            elif name == "init" and fields.get("cmd") == "reboot":
                self.log("reboot asked (init 6): restarting the box's processes, state kept")
                self.reboot()

    # -- the head-end and the start scripts
    def start_headend(self):
        box = self.box
        fault = box.read("run", "headend-fault")
        ready = os.path.join(box.run, "headend.ready")
        saved = box.read("headend", "versions").split()
        asked = box.read("run", "versions-asked").split()
        versions = dict(v.split("=", 1) for v in saved + asked)
        argv = [os.path.join(box.sim, "bootserver"), "serve", "--db", os.path.join(box.headend, "boxes.db"),
                "--sap", SAP, "--sap-interval", "200", "--rate", "20000", "--extra-serials", "200",
                "--www", os.path.join(box.headend, "www"), "--ready", ready]
        for full, base in SOFTWARE.items():
            argv += ["--software", "%s=%s" % (full, os.path.join(box.headend, "software", base))]
        shown = dict(versions)
        if fault in ("wrong-md5", "update-midway", "no-software-sdp"):
            # These show only while the box downloads a configuration: the head-end publishes
            # a new one for this run, which is never kept for the next.
            shown["config"] = str(int(versions.get("config", "1")) + 1)
        for k, v in shown.items():
            argv += ["--version", "%s=%s" % (k, v)]
        argv += {"silent": ["--silent"],
                 "no-serials": ["--unannounced", "serials"],
                 "http-down": ["--unannounced", "serials"],
                 "wrong-md5": ["--wrong-md5", "config"],
                 "update-midway": ["--update-midway", "config"],
                 "no-software-sdp": ["--unannounced", "apps/portal.bin"]}.get(fault, [])
        try:
            os.unlink(ready)  # an earlier head-end's
        except OSError:
            pass
        p = spawn(argv, self.env, os.path.join(box.logs, "headend.log"), os.path.join(box.run, "headend.pid"),
                  session=False)
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if p.poll() is not None:
                return "the head-end did not start: %s" % last_line(os.path.join(box.logs, "headend.log"))
            if time.monotonic() > deadline:
                return "the head-end did not start within 20 s (see %s)" % os.path.join(box.logs, "headend.log")
            time.sleep(0.02)
        self.started["headend"] = (p.pid, time.monotonic())
        if asked:  # only versions the head-end took are kept for the next boots
            write(os.path.join(box.headend, "versions"),
                  "".join("%s=%s\n" % kv for kv in sorted(versions.items())))
            os.unlink(os.path.join(box.run, "versions-asked"))
        if fault not in ("http-down", "silent"):
            self.start_www()
        return None

    def start_www(self):
        box = self.box
        p = spawn(["/usr/sbin/lighttpd", "-D", "-f", os.path.join(box.headend, "www.conf")],
                  dict(self.env, LD_PRELOAD=""), os.path.join(box.logs, "headend-www.log"),
                  os.path.join(box.run, "headend-www.pid"), session=False)
        self.started["headend-www"] = (p.pid, time.monotonic())

    def rcs_argv(self, script):
        return [os.path.join(self.box.sim, "hwsim"), "--state", self.box.hw, "--", "sh",
                os.path.join(self.box.root, "etc", "init.d", script)]

    def start_rcs(self, script: str) -> None:
        """Starts a start script (rcS, or a reload's boot) with its output in rcS.log."""
        with open(os.path.join(self.box.logs, "rcS.log"), "ab") as log:
            self.rcs = subprocess.Popen(self.rcs_argv(script), env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=subprocess.STDOUT)
        self.rcs_kind = script

    def run_start_scripts(self):
        self.start_rcs("rcS")

    def run_boot(self):
        """A configuration reload: the boot from the head-end again, the box's daemons kept."""
        if self.rcs and self.rcs.poll() is None:
            self.log("a boot is already running; the reload waits for it")
            return
        self.start_rcs("boot")

    def reboot(self):
        """init 6: every process of the box ends and the start scripts run again; the head-end
        (the operator's) and the state stay."""
        if self.rcs and self.rcs.poll() is None:
            kill(self.rcs.pid, signal.SIGKILL)
        for name in ("lighttpd", "ptrsim", "remoted", "inputview", "wardend", "kernelhost"):
            for pid in self.box.named()[name]:
                kill(pid, signal.SIGKILL)
        for f in ("boot", "boot-kind", "step"):
            try:
                os.unlink(os.path.join(self.box.run, f))
            except OSError:
                pass
        self.started = {k: v for k, v in self.started.items() if k.startswith("headend")}
        self.run_start_scripts()

    # -- supervision
    def start(self, name):
        """Starts one process through the start scripts' own helper and waits until it is ready."""
        self.log("%s is not running; starting it" % name)
        if name == "headend":
            keep_www = self.box.named()["headend-www"]
            problem = self.start_headend()
            if problem:
                self.log(problem)
            for pid in self.box.named()["headend-www"]:  # one web server is enough
                if keep_www and pid not in keep_www:
                    kill(pid, signal.SIGKILL)
            return
        if name == "headend-www":
            self.start_www()
            return
        if name in self.pending:
            return
        # The start runs beside the init's loop, so that nothing it waits for (a wardend that
        # hangs just then) stops the init from looking after the rest of the box.
        script = '. "$VELA_ROOT/etc/init.d/functions"; start_daemon %s' % name
        p = subprocess.Popen([os.path.join(self.box.sim, "hwsim"), "--state", self.box.hw, "--", "sh", "-c", script],
                             env=dict(self.env, BOX_RESTART="1"), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        self.pending[name] = (p, time.monotonic())
        self.started[name] = (None, time.monotonic())

    def poll_starts(self):
        """Ends of the starts under way: a wardend that became ready is told of the daemons that
        still run; a start that takes more than 30 s is ended and tried again later."""
        for name, (p, t0) in list(self.pending.items()):
            if p.poll() is None:
                if time.monotonic() - t0 > 30:
                    self.log("starting %s took more than 30 s; ended" % name)
                    try:
                        os.killpg(p.pid, signal.SIGKILL)
                    except OSError:
                        pass
                    p.wait()
                    del self.pending[name]
                continue
            del self.pending[name]
            err = p.stderr.read().decode(errors="replace").strip() if p.stderr else ""
            if p.stderr:
                p.stderr.close()
            if p.returncode != 0:
                self.log("%s did not become ready: %s" % (name, err[-300:] or "status %d" % p.returncode))
            elif name == "wardend":
                self.reregister(self.box.named())

    def supervise(self):
        """One look at the box: every long-running process once, registered where wardend
        watches it, answering where it can be asked; restarts and kills as needed."""
        box = self.box
        if self.stopping:
            return
        now = time.monotonic()
        running = box.named()
        alive = {pid for pids in running.values() for pid in pids}
        self.unregistered = {pid: t for pid, t in self.unregistered.items() if pid in alive}
        fault = box.read("run", "headend-fault")
        want = [n for n in SERVICES if not (n == "headend-www" and fault in ("http-down", "silent"))
                and not (self.shared and n.startswith("headend"))]
        health = {}
        problems = []
        booting = self.rcs is not None and self.rcs.poll() is None and self.rcs_kind == "rcS"
        up = box.read("run", "boot") == "ok"

        # The kernel host is the box's kernel: when it is gone the box restarts, as a box whose
        # kernel failed does.
        if up and not booting and not running["kernelhost"]:
            self.log("the kernel host ended: the box restarts")
            write_health(box, {"kernelhost": (0, "ended; restarting the box")}, "the kernel restarts")
            self.reboot()
            return

        # wardend: answering, or hung.
        stats = None
        if running["wardend"]:
            stats = box.stats(timeout=1)
            if stats is None:
                self.wardend_misses += 1
                if self.wardend_misses >= WARDEND_MISSES and up and not booting:
                    self.log("wardend (pid %s) answered none of %d queries: killing it"
                             % (running["wardend"], self.wardend_misses))
                    for pid in running["wardend"]:
                        kill(pid, signal.SIGKILL)
                    running["wardend"] = []
            else:
                self.wardend_misses = 0
                for name, v in stats.items():
                    if len(v) >= 6:
                        self.limits[name] = (v[2], v[4], v[5])
        if len(running["wardend"]) > 1:
            # Only the one that owns the channel answers; the others are ended.
            for pid in running["wardend"][1:]:
                self.log("a second wardend (pid %d): ending it" % pid)
                kill(pid, signal.SIGKILL)
            running["wardend"] = running["wardend"][:1]

        for name in want:
            pids = running[name]
            if name in WATCHED and stats is not None:
                reg = stats.get(name, [0])[0]
                # A second instance is never kept: the registered one stays.
                if len(pids) > 1:
                    keep = reg if reg in pids else pids[0]
                    for pid in pids:
                        if pid != keep:
                            self.log("a second %s (pid %d): ending it" % (name, pid))
                            kill(pid, signal.SIGKILL)
                    pids = [keep]
                # A process wardend has given up on (its slot freed, the process still there)
                # is ended for sure, SIGKILL after a grace for wardend's SIGTERM.
                for pid in pids:
                    if pid == reg:
                        self.unregistered.pop(pid, None)
                        continue
                    start = self.started.get(name, (None, 0))[1]
                    if now - start < START_WAIT:
                        continue  # still starting
                    first = self.unregistered.setdefault(pid, now)
                    if now - first >= GIVE_UP_GRACE:
                        self.log("%s (pid %d) is not registered with wardend (given up on, or it hangs "
                                 "before registering): killing it" % (name, pid))
                        kill(pid, signal.SIGKILL)
                        kill(pid, signal.SIGCONT)
                        pids = [p for p in pids if p != pid]
                health[name] = (pids[0] if pids else 0,
                                "registered" if pids and reg in pids else
                                "starting" if pids else "not running")
            elif name in WATCHED:
                health[name] = (pids[0] if pids else 0, "wardend does not answer" if pids else "not running")
            else:
                if pids and name in PROBES and up and not booting:
                    # A process that hangs is treated as one that died.
                    if PROBES[name](box):
                        self.misses[name] = 0
                    else:
                        self.misses[name] = self.misses.get(name, 0) + 1
                        if self.misses[name] >= WARDEND_MISSES:
                            self.log("%s (pid %s) answered none of %d probes: killing it"
                                     % (name, pids, self.misses[name]))
                            for pid in pids:
                                kill(pid, signal.SIGKILL)
                            self.misses[name] = 0
                            pids = []
                if len(pids) > 1 and name != "headend":
                    for pid in pids[1:]:
                        self.log("a second %s (pid %d): ending it" % (name, pid))
                        kill(pid, signal.SIGKILL)
                    pids = pids[:1]
                health[name] = (pids[0] if pids else 0,
                                "running" if pids else "not running")
            if not pids:
                self.down_since.setdefault(name, now)
            else:
                self.down_since.pop(name, None)
        if stats is None and running["wardend"]:
            health["wardend"] = (running["wardend"][0], "does not answer (%d)" % self.wardend_misses)
        elif running["wardend"]:
            health["wardend"] = (running["wardend"][0], "answering")

        # Restarts, once the start-up is over: wardend first (the others register with it).
        if up and not booting:
            if "remoted" in self.down_since and self.reported.get("remoted") != self.down_since["remoted"]:
                # Keys that were down when remoted ended are let go on the browser's side.
                self.reported["remoted"] = self.down_since["remoted"]
                box.ipcsend("browser", "cmd=releaseall&from=init", reply=False)
            for name in want:
                if health.get(name, (0,))[0] or name in self.pending:
                    continue
                if name in WATCHED and (not running["wardend"] or stats is None):
                    continue  # started through wardend, which must answer first
                if name in WATCHED and "wardend" in self.pending:
                    continue
                self.start(name)
            running = box.named()
            for name in want:
                if not running[name]:
                    problems.append("%s is %s" % (name, "starting" if name in self.pending else "not running"))
        if self.shared:
            for name in ("headend", "headend-www"):
                health[name] = (0, "shared: the box in %s" % self.shared)
        for name, pids in running.items():
            if name not in health:
                health[name] = (pids[0] if pids else 0, "running" if pids else "not running")
        self.health_written = write_health(box, health, "; ".join(sorted(set(problems))), self.health_written)
        # A box that is up and whole is looked at once a second; anything amiss (a process
        # missing, starting, unanswered or given up on) twice a second, until it is whole again.
        self.calm = (up and not booting and not problems and not self.pending and not self.unregistered
                     and self.wardend_misses == 0 and not any(self.misses.values()))

    def reregister(self, running):
        """A new wardend is told of the daemons that still run, with the limits they had."""
        for name in WATCHED:
            for pid in running.get(name, []):
                msg = "cmd=watchme&from=%s&pid=%d" % (name, pid)
                if name in self.limits:
                    vsz_max, rss_max, level = self.limits[name]
                    if vsz_max > 0:
                        msg += "&maxvsz=%d" % vsz_max
                    if rss_max > 0:
                        msg += "&maxrss=%d" % rss_max
                    msg += "&level=%d" % level
                else:
                    # Not seen in an answer before wardend hung (it hung right after the daemon
                    # registered): the limits the daemon's own registration asks for.
                    msg += "&memnow=%d" % DAEMON_MEMNOW
                self.box.ipcsend("wardend", msg, reply=False)

    def run(self):
        signal.signal(signal.SIGTERM, lambda *a: setattr(self, "stopping", True))
        box = self.box
        self.open_channels()
        problem = None if self.shared else self.start_headend()
        if problem:
            write(os.path.join(box.run, "boot"), "failed: %s\n" % problem)
            self.log(problem)
            return 1
        self.run_start_scripts()
        while not self.stopping:
            self.serve_channels(1.0 if self.calm else 0.5)
            if self.rcs is not None and self.rcs.poll() is not None:
                if self.rcs.returncode != 0 and not box.read("run", "boot"):
                    write(os.path.join(box.run, "boot"),
                          "failed: the start-up ended with status %d\n" % self.rcs.returncode)
                self.rcs = None
            try:
                self.poll_starts()
                self.supervise()
            except Exception as e:  # an init never stops looking after the box
                self.log("supervision: %s: %s" % (type(e).__name__, e))
        return 0


def probe_inputview(box):
    return ipc_call(box.ipc, "browser", "cmd=query&get=status", 1) is not None


def probe_lighttpd(box):
    """An answer of any kind from the box's web server over its socket."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(1)
    try:
        s.connect(os.path.join(box.run, "lighttpd.sock"))
        s.sendall(b"HEAD / HTTP/1.0\r\nHost: localhost\r\n\r\n")
        return s.recv(16).startswith(b"HTTP/")
    except OSError:
        return False
    finally:
        s.close()


# The probes of the long-running processes that wardend does not watch: True when it answers.
PROBES = {"inputview": probe_inputview, "lighttpd": probe_lighttpd}
