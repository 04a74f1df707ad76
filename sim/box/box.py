#!/usr/bin/env python3
"""The whole VelaOne box on a PC: the head-end, the box's hardware and kernel, and the box's own
programs, started together the way a box starts, with a web console that shows the TV screen
and carries the remote control.

  box.py up [--state DIR] [--serial SERIAL] [--system PAL|NTSC] [--version OBJECT=N]...
  box.py status|down|logs [NAME]|key NAME...|screen FILE.png  [--state DIR]

Layout of the state folder DIR (default: build/box in the source tree):
  root/      the box's root (VELA_ROOT): the release build installed as a flash image would be,
             the simulated start scripts (sim/box/rootfs) and the box's configuration
  ipc/       the message channels (VELA_IPC_DIR);  hw/  the simulated hardware (hwsim's state)
  headend/   the head-end: its database of boxes, keys, versions and software files
  logs/      one log per program;  run/  pids, the console's port, the boot's result

Everything the box runs lives in a private network namespace made by `up` (the head-end's
multicast never leaves it); the console runs outside it on a loopback port and reaches the box
through its Unix sockets and state files. Every process started here carries VELA_BOX_STATE in its
environment, so `down` ends exactly these and nothing else.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(SRC, "sim", "box")
DEFAULT_SERIAL = "VO01-0000012345"
SAP = "239.255.0.1:4000"
READY_TIMEOUT = 180  # seconds for the whole start-up, boot included
WATCHED = ("remoted", "ptrsim")  # the daemons wardend watches, started again when they end
DAEMONS = ("wardend",) + WATCHED


class BoxError(Exception):
    pass


class Box:
    def __init__(self, state, build=None):
        self.state = os.path.abspath(state)
        self.build = os.path.abspath(build or os.environ.get("VELA_BOX_BUILD")
                                     or os.path.join(SRC, "build", "release"))
        self.sim = os.path.join(self.build, "bin")
        for sub in ("root", "ipc", "hw", "headend", "logs", "run"):
            setattr(self, sub, os.path.join(self.state, sub))

    # -- helpers -------------------------------------------------------------------------------
    def env(self):
        e = dict(os.environ)
        e.update(VELA_ROOT=self.root, VELA_IPC_DIR=self.ipc, BOX_HW=self.hw, BOX_SIM=self.sim,
                 BOX_RUN=self.run, BOX_LOGS=self.logs, BOX_SAP=SAP, VELA_BOX_STATE=self.state)
        e["PATH"] = os.path.join(self.root, "bin") + os.pathsep + e.get("PATH", "")
        return e

    def hwsim(self, *args, check=True, capture=False, **kw):
        argv = [os.path.join(self.sim, "hwsim"), "--state", self.hw] + list(args)
        r = subprocess.run(argv, env=self.env(), stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, **kw)
        if check and r.returncode != 0:
            raise BoxError("hwsim %s failed: %s" % (" ".join(args), r.stderr.strip()))
        return r

    def read(self, *parts, default=""):
        try:
            with open(os.path.join(self.state, *parts)) as f:
                return f.read().strip()
        except OSError:
            return default

    def pid_alive(self, name):
        try:
            pid = int(self.read("run", name + ".pid"))
        except ValueError:
            return None
        return pid if is_ours(pid, self.state) else None

    def processes(self):
        """{pid: command name} of every live process started for this box."""
        found = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if is_ours(int(pid), self.state):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        argv = f.read().split(b"\0")
                    found[int(pid)] = os.path.basename(argv[0].decode(errors="replace"))
                except OSError:
                    pass
        return found

    def daemons(self):
        """{name: [pids]} of the box's own daemons, from one look at /proc."""
        found = {name: [] for name in DAEMONS}
        for pid in sorted(self.processes()):
            try:
                exe = os.readlink("/proc/%d/exe" % pid)
            except OSError:
                continue
            name = os.path.basename(exe)
            if name in found and exe == os.path.join(self.root, "bin", name):
                found[name].append(pid)
        return found

    def daemon_pids(self, name):
        return self.daemons()[name]

    def ipcsend(self, channel, message, reply=True, timeout=5):
        """Sends a message; with `reply`, its reply or None."""
        r = subprocess.run([os.path.join(self.root, "bin", "ipcsend"), channel + (":" if reply else ""),
                            message], env=self.env(), capture_output=True, text=True, timeout=timeout + 10)
        if r.returncode != 0 or not reply:
            return None
        out = r.stdout + r.stderr
        return out[out.index("cmd=reply"):].strip() if "cmd=reply" in out else None

    def registered(self):
        """{daemon: pid} of the daemons wardend watches, from its "stats" answer."""
        reply = self.ipcsend("wardend", "cmd=query&get=stats", timeout=2) or ""
        fields = dict(f.split("=", 1) for f in reply.split("&") if "=" in f)
        names = fields.get("answer", "").split(":", 1)[-1].split(",")
        found = {}
        for name in names:
            if name and name != "header" and name in fields:
                try:
                    found[name] = int(fields[name].split(",")[0])
                except ValueError:
                    pass
        return found

    # -- preparing the state folder ---------------------------------------------------------------
    def ensure_build(self):
        if os.access(os.path.join(self.sim, "tvscreen"), os.X_OK) and \
                os.access(os.path.join(self.sim, "remoted"), os.X_OK):
            return
        if self.build != os.path.join(SRC, "build", "release"):
            raise BoxError("no box programs in %s" % self.sim)
        log = os.path.join(SRC, "build", "box-build.log")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        print("building the release tree (log: %s)..." % log, flush=True)
        with open(log, "w") as f:
            for cmd in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release"]):
                if subprocess.run(cmd, cwd=SRC, stdout=f, stderr=subprocess.STDOUT).returncode != 0:
                    raise BoxError("the release build failed; see %s" % log)

    def install(self):
        """The box's files as a flash image holds them, and the simulated start scripts."""
        r = subprocess.run(["cmake", "--install", self.build, "--prefix", self.root],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise BoxError("cmake --install failed: " + r.stderr.strip()[-500:])
        shutil.copytree(os.path.join(HERE, "rootfs"), self.root, dirs_exist_ok=True)
        for d in ("dev", "media/persist", "var/vbc", "var/software", "www/cgi-bin", "etc/vbc"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        share = os.path.join(self.root, "share", "remoted")
        # ir.conf from the decoders' sample configurations: the receiver and rate of the RC5
        # sample, every protocol's section.
        with open(os.path.join(share, "ir-rc5.conf")) as f:
            rc5 = f.read()
        sections = []
        for proto in ("rc5", "rcmm", "4ppm"):
            with open(os.path.join(share, "ir-%s.conf" % proto)) as f:
                text = f.read()
            sections.append(text[text.index("\n[") + 1:])
        with open(os.path.join(self.root, "etc", "ir.conf"), "w") as f:
            f.write("# The simulated box's remote-control set-up, made from share/remoted's samples.\n")
            f.write("device = /dev/i2c-1\nsamplerate = 19230\ndecoders = 4ppm rcmm rc5\n")
            f.write("keymap = /etc/keymap\n\n" + "\n".join(sections))
        shutil.copy(os.path.join(share, "keymap.sample"), os.path.join(self.root, "etc", "keymap"))
        # The browser's pages: wardend's status through libqtext, and dialogs.
        cgi = os.path.join(self.root, "www", "cgi-bin")
        for name, target in (("wardend.cgi", os.path.join(self.sim, "statuscgi")),
                             ("dialog.cgi", os.path.join(self.root, "bin", "dialogcgi"))):
            link = os.path.join(cgi, name)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(target, link)
        with open(os.path.join(self.root, "etc", "lighttpd.conf"), "w") as f:
            f.write('server.document-root = "%s/www"\n' % self.root)
            f.write('server.bind = "%s/lighttpd.sock"\n' % self.run)
            f.write('server.errorlog = "%s/lighttpd-error.log"\n' % self.logs)
            f.write('server.modules = ("mod_setenv", "mod_cgi")\n')
            f.write('cgi.assign = (".cgi" => "")\n')
            f.write('setenv.set-environment = ("VELA_IPC_DIR" => "%s", "VELA_ROOT" => "%s")\n'
                    % (self.ipc, self.root))

    def provision_headend(self, serial, versions):
        """The head-end's database, this box's key pair and the software, made once: a second
        `up` finds the same keys and versions, and so boots unchanged."""
        db = os.path.join(self.headend, "boxes.db")
        os.makedirs(self.headend, exist_ok=True)
        if not os.path.exists(db):
            run([os.path.join(self.sim, "bootserver"), "provision", "--db", db, "--keys", self.headend,
                 serial + ":3"], "provisioning the box at the head-end")
            soft = os.path.join(self.headend, "software")
            os.makedirs(soft, exist_ok=True)
            with open(os.path.join(soft, "portal.bin"), "wb") as f:
                f.write(os.urandom(150000))
            with open(os.path.join(soft, "skin.css"), "w") as f:
                f.write("body { background: #3311ee; color: white; }\n")
            with open(os.path.join(self.headend, "serial"), "w") as f:
                f.write(serial + "\n")
        serial = self.read("headend", "serial")
        shutil.copy(os.path.join(self.headend, serial + ".key"), os.path.join(self.root, "etc", "vbc", "box.key"))
        os.chmod(os.path.join(self.root, "etc", "vbc", "box.key"), 0o600)
        if versions:
            with open(os.path.join(self.headend, "versions"), "w") as f:
                f.write("\n".join(versions) + "\n")
        return serial

    def provision_hardware(self, serial, system):
        """Every device of the box; the parameter area provisioned once, as at the factory."""
        fresh = not os.path.exists(os.path.join(self.hw, "devices.conf"))
        if fresh:
            self.hwsim("init")
            # The DSP's devices come from the kernel host, as the modules make them.
            for dev in ("/dev/video0", "/dev/video1", "/dev/audio0", "/dev/audio1", "/dev/vsync",
                        "/dev/fb0", "/dev/fb1"):
                self.hwsim("add", dev, "kernelhost", "name=" + dev[5:])
            self.hwsim("add", "/proc/driver/vsync", "kernelhost", "name=proc-vsync")
            param = lambda *a: self.hwsim("--", os.path.join(self.root, "bin", "paramtool"), *a)
            param("-i", "-w", "serial", "-v", serial, "-update-default")
            for field, value in (("mac", "00:1a:2b:3c:4d:5e"), ("system", system),
                                 ("video", "composite"), ("dhcpvendor", "velaone-sim")):
                param("-w", field, "-v", value, "-update-default")

    # -- up --------------------------------------------------------------------------------------
    def up(self, serial, system, versions, silent=False):
        if self.pid_alive("init"):
            raise BoxError("the box in %s is already up (box.sh down first)" % self.state)
        self.ensure_build()
        for d in (self.root, self.ipc, self.logs, self.run, self.headend):
            os.makedirs(d, exist_ok=True)
        for f in os.listdir(self.run):
            os.unlink(os.path.join(self.run, f))
        for f in os.listdir(self.logs):
            os.unlink(os.path.join(self.logs, f))
        os.chmod(self.ipc, 0o770)
        if silent:
            write(os.path.join(self.run, "headend-mode"), "silent\n")
        self.install()
        serial = self.provision_headend(serial, versions)
        self.provision_hardware(serial, system)
        started = time.monotonic()
        netns = [os.path.join(SRC, "scripts", "netns-run.sh")]
        spawn(netns + [sys.executable, os.path.abspath(__file__), "_init", "--state", self.state],
              self.env(), os.path.join(self.logs, "init.log"), os.path.join(self.run, "init.pid"))
        port = free_port()
        spawn([sys.executable, os.path.join(HERE, "console.py"), "--state", self.state, "--port", str(port),
               "--build", self.build],
              self.env(), os.path.join(self.logs, "console.log"), os.path.join(self.run, "console.pid"))
        with open(os.path.join(self.run, "console.port"), "w") as f:
            f.write("%d\n" % port)
        while True:
            boot = self.read("run", "boot")
            if boot:
                break
            if not self.pid_alive("init"):
                boot = "failed: the box's start-up ended (see %s)" % os.path.join(self.logs, "init.log")
                break
            if time.monotonic() - started > READY_TIMEOUT:
                boot = "failed: not ready after %d s at step \"%s\"" % (READY_TIMEOUT, self.read("run", "step"))
                break
            time.sleep(0.1)
        took = time.monotonic() - started
        if boot != "ok":
            raise BoxError("%s\n  logs: %s (rcS.log, vbc.log, ...)\n  the box stays up for a look: "
                           "console http://127.0.0.1:%d/, `box.sh down` ends it" % (boot, self.logs, port))
        print("box up in %.1f s (%s boot), serial %s" % (took, self.read("run", "boot-kind"), serial))
        print("console: http://127.0.0.1:%d/" % port)
        print("state:   %s" % self.state)

    # -- the box's init, inside the network namespace ------------------------------------------------
    def init(self):
        """Starts the head-end and runs the start-up, then respawns what ends, as an init does."""
        stopping = []
        signal.signal(signal.SIGTERM, lambda *a: stopping.append(1))
        env = self.env()
        headend = os.path.join(self.run, "headend.ready")
        argv = [os.path.join(self.sim, "bootserver"), "serve", "--db", os.path.join(self.headend, "boxes.db"),
                "--sap", SAP, "--sap-interval", "200", "--rate", "20000", "--extra-serials", "200",
                "--software", "apps/portal.bin=" + os.path.join(self.headend, "software", "portal.bin"),
                "--software", "skin.css=" + os.path.join(self.headend, "software", "skin.css"),
                "--ready", headend]
        for v in self.read("headend", "versions").split():
            argv += ["--version", v]
        if self.read("run", "headend-mode") == "silent":
            argv = ["sleep", "infinity"]  # a head-end that announces nothing
            open(headend, "w").close()
        spawn(argv, env, os.path.join(self.logs, "headend.log"), os.path.join(self.run, "headend.pid"),
              session=False)
        deadline = time.monotonic() + 20
        while not os.path.exists(headend):
            if time.monotonic() > deadline:
                write(os.path.join(self.run, "boot"), "failed: the head-end did not start (see %s)\n"
                      % os.path.join(self.logs, "headend.log"))
                return 1
            time.sleep(0.05)
        rcs = subprocess.Popen([os.path.join(self.sim, "hwsim"), "--state", self.hw, "--", "sh",
                                os.path.join(self.root, "etc", "init.d", "rcS")], env=env,
                               stdout=open(os.path.join(self.logs, "rcS.log"), "ab"), stderr=subprocess.STDOUT)
        while rcs.poll() is None and not stopping:
            time.sleep(0.1)
        if stopping:
            return 0
        if rcs.returncode != 0 and not self.read("run", "boot"):
            write(os.path.join(self.run, "boot"), "failed: the start-up ended with status %d\n" % rcs.returncode)
        # Respawn: a daemon that ended (killed by wardend, or crashed) is started again, and a
        # new wardend is told of the daemons that still run.
        while not stopping:
            time.sleep(0.5)
            if self.read("run", "boot") != "ok":
                continue
            running = self.daemons()
            if not running["wardend"]:
                self.respawn("wardend")
                for name in WATCHED:
                    for pid in running[name]:
                        self.ipcsend("wardend", "cmd=watchme&from=%s&pid=%d" % (name, pid), reply=False)
            for name in WATCHED:
                if not running[name]:
                    self.respawn(name)
        return 0

    def respawn(self, name):
        with open(os.path.join(self.logs, "init.log"), "a") as log:
            log.write("%s init: %s is not running; starting it again\n" % (time.strftime("%T"), name))
        script = '. "$VELA_ROOT/etc/init.d/functions"; start_daemon %s' % name
        subprocess.run([os.path.join(self.sim, "hwsim"), "--state", self.hw, "--", "sh", "-c", script],
                       env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    # -- down, status, keys, screen, logs --------------------------------------------------------------
    def down(self):
        procs = self.processes()
        if not procs:
            print("the box in %s is not running" % self.state)
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.processes():
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 5
            while self.processes() and time.monotonic() < deadline:
                time.sleep(0.05)
            if not self.processes():
                break
        for f in ("init.pid", "console.pid", "console.port", "boot"):
            try:
                os.unlink(os.path.join(self.run, f))
            except OSError:
                pass
        print("the box in %s is down (%d processes ended)" % (self.state, len(procs)))

    def status(self):
        if not self.pid_alive("init"):
            print("the box in %s is not running" % self.state)
            return 1
        port = self.read("run", "console.port")
        print("console:  http://127.0.0.1:%s/" % port)
        print("boot:     %s (%s)" % (self.read("run", "boot") or "starting: " + self.read("run", "step"),
                                    self.read("run", "boot-kind") or "-"))
        print("params:   %s" % self.read("run", "params"))
        registered = self.registered()
        running = self.daemons()
        print("daemons:")
        for name in DAEMONS:
            pids = running[name]
            reg = "" if name == "wardend" else (
                "registered as pid %d" % registered[name] if name in registered else "not registered")
            print("  %-9s %-10s %s" % (name, ",".join(map(str, pids)) or "stopped", reg))
        print("hardware:")
        for line in self.hardware().splitlines():
            print("  " + line)
        return 0

    def hardware(self):
        """hwsim's view of the machine, without the register dumps."""
        r = self.hwsim("show", check=False, capture=True)
        return "\n".join(l for l in r.stdout.splitlines() if not l.startswith("      0x"))

    def screen(self, out):
        r = self.hwsim("--", os.path.join(self.sim, "tvscreen"), os.path.abspath(out), check=False, capture=True)
        if r.returncode != 0:
            raise BoxError("tvscreen: " + r.stderr.strip())
        print("screen saved in %s" % out)

    def logs_(self, name):
        if not name:
            for f in sorted(os.listdir(self.logs)):
                print(f[:-4] if f.endswith(".log") else f)
            return
        path = os.path.join(self.logs, name + ".log")
        if not os.path.exists(path):
            raise BoxError("no log %s (box.sh logs lists them)" % name)
        with open(path, errors="replace") as f:
            sys.stdout.write(f.read())


# -- remote-control keys ----------------------------------------------------------------------------
def keys_path(root):
    """The box's key table, which irencode --key reads too."""
    return os.path.join(root, "share", "remoted", "remote.keys")


def load_keys(root):
    """{NAME: (protocol, address, command)} from the box's key table."""
    keys = {}
    with open(keys_path(root)) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if len(words) == 4:
                keys[words[0]] = (words[1], int(words[2], 0), int(words[3], 0))
    return keys


def key_name(keys, name):
    """The table's name for NAME, KEY_NAME or a short form in any case ("ok", "volumeup")."""
    for candidate in (name, name.upper(), "KEY_" + name.upper()):
        if candidate in keys:
            return candidate
    raise BoxError("no key %s; the keys are: %s" % (name, " ".join(sorted(keys))))


def new_press(box, keys, name, frames=1):
    """The IR timings (irencode's text) of a new press of a key of `keys`, `frames` frames long:
    a new press flips RC5's toggle bit (kept in the state folder, so `box.sh key` and the console
    share it); the repeat frames of a held key keep it. Made once per key, toggle and length."""
    proto, address, command = keys[name]
    toggle = 1 - int(box.read("run", "toggle") or 0)
    write(os.path.join(box.run, "toggle"), "%d\n" % toggle)
    cache = (box.sim, proto, address, command, toggle, frames)
    if cache not in _encoded:
        enc = subprocess.run([os.path.join(box.sim, "irencode"), "--key", name, "--keys", keys_path(box.root),
                              "--toggle", str(toggle), "--repeat", str(frames)],
                             capture_output=True, text=True)
        if enc.returncode != 0:
            raise BoxError("irencode: " + enc.stderr.strip())
        _encoded[cache] = enc.stdout
    return _encoded[cache]


_encoded = {}


def play(box, timings):
    """Plays IR timings into the simulated receiver, the path a real remote's light takes."""
    r = subprocess.run([os.path.join(box.sim, "irplay"), "--state", box.hw], input=timings,
                       capture_output=True, text=True, env=box.env())
    if r.returncode != 0:
        raise BoxError("irplay: " + r.stderr.strip())


def press(box, keys, name, frames=1):
    """Presses a key by any of its names (see key_name); returns the table's name."""
    name = key_name(keys, name)
    play(box, new_press(box, keys, name, frames))
    return name


# -- small process helpers -----------------------------------------------------------------------
def is_ours(pid, state):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return ("VELA_BOX_STATE=" + state).encode() in f.read().split(b"\0")
    except OSError:
        return False


def spawn(argv, env, log, pidfile, session=True):
    with open(log, "ab") as out:
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=session)
    write(pidfile, "%d\n" % p.pid)
    return p


def run(argv, what):
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise BoxError("%s failed: %s" % (what, (r.stderr or r.stdout).strip()[-500:]))


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser(prog="box.sh", description="The whole VelaOne box on this PC.")
    ap.add_argument("command", choices=["up", "down", "status", "key", "screen", "logs", "_init"])
    ap.add_argument("args", nargs="*")
    ap.add_argument("--state", default=os.environ.get("VELA_BOX_STATE_DIR", os.path.join(SRC, "build", "box")),
                    help="the box's state folder (default build/box)")
    ap.add_argument("--serial", default=DEFAULT_SERIAL, help="the box's serial (first up only)")
    ap.add_argument("--system", default="PAL", help="TV system in the parameter area (first up only)")
    ap.add_argument("--version", action="append", default=[], metavar="OBJECT=N",
                    help="start a head-end object at version N (config, serials, a software name)")
    ap.add_argument("--silent-headend", action="store_true",
                    help="up: a head-end that announces nothing (the boot fails, visibly)")
    ap.add_argument("--hold", type=int, default=1, metavar="FRAMES", help="key: frames to send (held key)")
    a = ap.parse_args()
    box = Box(a.state)
    try:
        if a.command == "up":
            box.up(a.serial, a.system, a.version, a.silent_headend)
        elif a.command == "_init":
            return box.init()
        elif a.command == "down":
            box.down()
        elif a.command == "status":
            return box.status()
        elif a.command == "key":
            if not a.args:
                raise BoxError("box.sh key NAME...: which keys?")
            if not box.pid_alive("init"):
                raise BoxError("the box in %s is not running" % box.state)
            keys = load_keys(box.root)
            for name in a.args:
                print("pressed %s" % press(box, keys, name, a.hold))
            time.sleep(0.4)  # the key-release time-out: the last key's release is out on return
        elif a.command == "screen":
            if len(a.args) != 1:
                raise BoxError("box.sh screen FILE.png")
            box.screen(a.args[0])
        elif a.command == "logs":
            box.logs_(a.args[0] if a.args else None)
    except BoxError as e:
        print("box.sh: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
