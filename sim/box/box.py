#!/usr/bin/env python3
"""The whole VelaOne box on a PC: the head-end, the box's hardware and kernel, and the box's own
programs, started together the way a box starts, with a web console that shows the TV screen
and carries the remote control.

  box.py up [--state DIR] [--serial SERIAL] [--system PAL|NTSC] [--version OBJECT=N]...
            [--headend-fault NAME] [--tick MS]
  box.py status|down|console|logs [NAME]|key NAME...|screen FILE.png  [--state DIR]
  box.py type TEXT...|point DX DY|click  [--protocol rcmm|4ppm] [--state DIR]

Layout of the state folder DIR (default: build/box in the source tree):
  root/      the box's root (VELA_ROOT): the release build installed as a flash image would be,
             the simulated start scripts (sim/box/rootfs) and the box's configuration
  ipc/       the message channels (VELA_IPC_DIR);  hw/  the simulated hardware (hwsim's state)
  headend/   the head-end: its database of boxes, keys, versions, software and web folder
  logs/      one log per program;  run/  pids, the console's port, the boot's result, health
  lock       held by the box's init for the box's whole life: one box per state folder

Everything the box runs lives in a private network namespace made by `up` (the head-end's
multicast and web server never leave it); the console runs outside it on a loopback port and
reaches the box through its Unix sockets and state files. Every process started here carries
VELA_BOX_STATE (the state folder's real path) in its environment, so `down` ends exactly these.

The init (`_init`, inside the namespace) plays the box's start scripts and then keeps the box
whole: it restarts every long-running process that ends or hangs, never runs two of one, owns
the channels "notify", "bootapp" and "init" (a reboot asked by wardend), and writes what it sees
to run/health, which `status`, `key` and the console read.
"""
import argparse
import contextlib
import errno
import re
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(SRC, "sim", "box")
DEFAULT_SERIAL = "VO01-0000012345"
DAEMON_MEMNOW = 115  # remoted's and ptrsim's registration: limits at 115% of their size then
SOCKET_PATH_MAX = 107  # a Unix socket's path, in bytes, without its terminating zero
SAP = "239.255.0.1:4000"
SESSIONS_OFFSET = 3  # the box's offset in the Serials carousel, fixed at provisioning
READY_TIMEOUT = 180  # seconds for the whole start-up, boot included
WATCHED = ("remoted", "ptrsim")  # the daemons wardend watches
DAEMONS = ("wardend",) + WATCHED
# Every long-running process of the box, in the order the box starts them. The head-end and its
# web server are the operator's, outside the box, but the init keeps them running too.
SERVICES = ("headend", "headend-www", "kernelhost", "wardend", "inputview", "remoted", "ptrsim",
            "lighttpd")
SOFTWARE = {"apps/portal.bin": "portal.bin", "skin.css": "skin.css"}
# The head-end's faults, each showing one failure path of a boot (box.sh up --headend-fault).
HEADEND_FAULTS = {
    "silent": "a head-end that announces nothing",
    "no-serials": "the Serials carousel unannounced: the box boots over HTTP",
    "http-down": "no Serials carousel and no web server",
    "wrong-md5": "the configuration's announced MD5 is wrong",
    "update-midway": "the configuration's version changes during its download",
    "no-software-sdp": "a listed software file is not announced",
}
# How long a registered daemon that wardend gave up on (its slot freed while its process stays)
# may take to end on wardend's SIGTERM before the init kills it for sure.
GIVE_UP_GRACE = 2.0
START_WAIT = 15.0  # seconds a started daemon has to become ready (registered, socket bound)
WARDEND_MISSES = 3  # unanswered queries in a row that make wardend hung


class BoxError(Exception):
    pass


def known_objects():
    return ["serials", "sessions:%d" % SESSIONS_OFFSET, "config"] + sorted(SOFTWARE)


def check_versions(versions):
    """OBJECT=N texts, checked before anything is saved or started."""
    for v in versions:
        name, eq, num = v.partition("=")
        if not eq or not num.isdigit():
            raise BoxError("--version %s: expected OBJECT=N with N a number" % v)
        if name not in known_objects():
            hint = ""
            for full, base in SOFTWARE.items():
                if name == base:
                    hint = " (did you mean %s?)" % full
            raise BoxError("--version %s: no object %s%s; the head-end's objects are: %s"
                           % (v, name, hint, " ".join(known_objects())))


class Box:
    def __init__(self, state, build=None):
        self.state = os.path.realpath(state)
        # The build a box runs is the one it was brought up with, so that status, keys and the
        # screen of a running box use its own programs.
        self.build = os.path.abspath(build or os.environ.get("VELA_BOX_BUILD")
                                     or self.read("run", "build")
                                     or os.path.join(SRC, "build", "release"))
        self.sim = os.path.join(self.build, "bin")
        for sub in ("root", "ipc", "hw", "headend", "logs", "run"):
            setattr(self, sub, os.path.join(self.state, sub))
        self.others = set()  # pids of processes found not to be the box's (see pids_of)

    # -- helpers -------------------------------------------------------------------------------
    def env(self):
        e = dict(os.environ)
        e.update(VELA_ROOT=self.root, VELA_IPC_DIR=self.ipc, BOX_HW=self.hw, BOX_SIM=self.sim,
                 BOX_RUN=self.run, BOX_LOGS=self.logs, BOX_SAP=SAP, VELA_BOX_STATE=self.state,
                 BOX_UNICAST="127.0.0.1")
        tick = self.read("run", "tick")
        if tick:
            e["VELA_WARDEND_TICK_MS"] = tick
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
        except (OSError, UnicodeDecodeError):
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
        for pid in pids_of(self.state):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
                found[pid] = os.path.basename(argv[0].decode(errors="replace"))
            except OSError:
                pass
        return found

    def named(self):
        """{name: [pids]} of the box's long-running processes, by the program each runs."""
        found = {name: [] for name in SERVICES}
        progs = {os.path.join(self.root, "bin", n): n for n in DAEMONS}
        progs.update({os.path.join(self.sim, "inputview"): "inputview",
                      os.path.join(self.sim, "kernelhost"): "kernelhost",
                      os.path.join(self.sim, "bootserver"): "headend"})
        for pid in sorted(pids_of(self.state, self.others)):
            try:
                exe = os.readlink("/proc/%d/exe" % pid)
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            exe = exe[:-len(" (deleted)")] if exe.endswith(" (deleted)") else exe
            name = progs.get(exe)
            if name is None and os.path.basename(exe) == "lighttpd":
                conf = argv[3].decode(errors="replace") if len(argv) > 3 else ""
                name = "headend-www" if conf.startswith(self.headend) else "lighttpd"
            if name:
                found[name].append(pid)
        return found

    def daemons(self):
        """{name: [pids]} of the box's own daemons (wardend and the daemons it watches)."""
        n = self.named()
        return {name: n[name] for name in DAEMONS}

    def daemon_pids(self, name):
        return self.named()[name]

    def ipcsend(self, channel, message, reply=True, timeout=5):
        """Sends a message; with `reply`, its reply text or None."""
        return ipc_call(self.ipc, channel, message, timeout if reply else None)

    def stats(self, timeout=2):
        """wardend's "stats" answer as {daemon: [pid, vsz, vsz_max, rss, rss_max, level, failed]},
        or None when wardend does not answer."""
        reply = self.ipcsend("wardend", "cmd=query&get=stats", timeout=timeout)
        if reply is None:
            return None
        fields = parse_message(reply)
        found = {}
        for name in fields.get("answer", "").split(":", 1)[-1].split(","):
            if name and name != "header" and name in fields:
                nums = fields[name].strip().replace("/", ",").split(",")
                try:
                    found[name] = [int(x) for x in nums]
                except ValueError:
                    pass
        return found

    def registered(self):
        """{daemon: pid} of the daemons wardend watches, from its "stats" answer."""
        return {name: v[0] for name, v in (self.stats() or {}).items()}

    def health(self):
        """The init's last look at the box: {name: (pid or 0, state text)}, the time it was
        written, and the box's problem (empty when whole)."""
        text = self.read("run", "health")
        found, when, problem = {}, 0.0, ""
        for line in text.splitlines():
            words = line.split(None, 2)
            if len(words) >= 2 and words[0] == "time":
                when = float(words[1])
            elif len(words) >= 1 and words[0] == "problem":
                problem = line[len("problem"):].strip()
            elif len(words) == 3:
                found[words[0]] = (int(words[1]), words[2])
        return found, when, problem

    # -- the state folder's lock ------------------------------------------------------------------
    def lock(self):
        """The lock that one box per state folder holds for its life; returns its descriptor, or
        raises when another box holds it."""
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        # The box's keys, run state and logs are its owner's alone.
        os.chmod(self.state, 0o700)
        fd = os.open(os.path.join(self.state, "lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            holders = lock_holders(os.path.join(self.state, "lock"))
            raise BoxError("the box in %s is already up or starting%s (box.sh down first)"
                           % (self.state, " (pid %s)" % ", ".join(holders) if holders else ""))
        return fd

    def locked(self):
        """True while a box holds the state folder's lock."""
        try:
            fd = os.open(os.path.join(self.state, "lock"), os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except OSError:
            return True
        finally:
            os.close(fd)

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
        """The box's files as a flash image holds them, and the simulated start scripts. Made
        again at every `up`, so an install cut short is completed by the next."""
        os.makedirs(self.root, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="vela-install-") as tmp:
            # CMake reads a backslash or a semicolon in a prefix as an escape or a list: such a
            # state folder is reached through a plain link (nothing installed keeps the prefix).
            prefix = self.root
            if "\\" in prefix or ";" in prefix:
                prefix = os.path.join(tmp, "root")
                os.symlink(self.root, prefix)
            r = subprocess.run(["cmake", "--install", self.build, "--prefix", prefix],
                               capture_output=True, text=True)
        if r.returncode != 0:
            raise BoxError("cmake --install failed: " + (r.stderr.strip().splitlines() or ["?"])[-1])
        shutil.copytree(os.path.join(HERE, "rootfs"), self.root, dirs_exist_ok=True)
        for d in ("dev", "media/persist", "var/vbc", "var/software", "www/cgi-bin", "etc/vbc"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        share = os.path.join(self.root, "share", "remoted")
        # ir.conf from the decoders' sample configurations: the receiver and rate of the RC5
        # sample, every protocol's section.
        sections = []
        for proto in ("rc5", "rcmm", "4ppm"):
            with open(os.path.join(share, "ir-%s.conf" % proto)) as f:
                text = f.read()
            sections.append(text[text.index("\n[") + 1:])
        write(os.path.join(self.root, "etc", "ir.conf"),
              "# The simulated box's remote-control set-up, made from share/remoted's samples.\n"
              "device = /dev/i2c-1\nsamplerate = 19230\ndecoders = 4ppm rcmm rc5\n"
              "keymap = /etc/keymap\n\n" + "\n".join(sections))
        shutil.copy(os.path.join(share, "keymap.sample"), os.path.join(self.root, "etc", "keymap"))
        # The browser's pages: wardend's status through libqtext, and dialogs.
        cgi = os.path.join(self.root, "www", "cgi-bin")
        for name, target in (("wardend.cgi", os.path.join(self.sim, "statuscgi")),
                             ("dialog.cgi", os.path.join(self.root, "bin", "dialogcgi"))):
            link = os.path.join(cgi, name)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(target, link)
        write(os.path.join(self.root, "etc", "lighttpd.conf"),
              'server.document-root = %s\n' % lighttpd_str(os.path.join(self.root, "www")) +
              'server.bind = %s\n' % lighttpd_str(os.path.join(self.run, "lighttpd.sock")) +
              'server.errorlog = %s\n' % lighttpd_str(os.path.join(self.logs, "lighttpd-error.log")) +
              'server.modules = ("mod_setenv", "mod_cgi")\n'
              'cgi.assign = (".cgi" => "")\n'
              'setenv.set-environment = ("VELA_IPC_DIR" => %s, "VELA_ROOT" => %s)\n'
              % (lighttpd_str(self.ipc), lighttpd_str(self.root)))

    def provision_headend(self, serial):
        """The head-end's database, this box's key pair and the software, made once: a second
        `up` finds the same keys and versions, and so boots unchanged. Made in a fresh folder
        and marked complete last, so a provisioning cut short is made again, whole."""
        done = os.path.join(self.headend, ".provisioned")
        if not os.path.exists(done):
            shutil.rmtree(self.headend, ignore_errors=True)
            os.makedirs(self.headend)
            db = os.path.join(self.headend, "boxes.db")
            run([os.path.join(self.sim, "bootserver"), "provision", "--db", db, "--keys", self.headend,
                 "%s:%d" % (serial, SESSIONS_OFFSET)], "provisioning the box at the head-end")
            soft = os.path.join(self.headend, "software")
            os.makedirs(soft)
            with open(os.path.join(soft, "portal.bin"), "wb") as f:
                f.write(os.urandom(150000))
            with open(os.path.join(soft, "skin.css"), "w") as f:
                f.write("body { background: #3311ee; color: white; }\n")
            os.makedirs(os.path.join(self.headend, "www", "BoxAdmin"))
            write(os.path.join(self.headend, "serial"), serial + "\n")
            write(done, "")
        os.chmod(self.headend, 0o700)
        for f in os.listdir(self.headend):
            if f.endswith(".key") or f == "boxes.db":  # the boxes' private keys and session keys
                os.chmod(os.path.join(self.headend, f), 0o600)
        serial = self.read("headend", "serial")
        key = os.path.join(self.root, "etc", "vbc", "box.key")
        shutil.copy(os.path.join(self.headend, serial + ".key"), key + ".tmp")
        os.chmod(key + ".tmp", 0o600)
        os.replace(key + ".tmp", key)
        write(os.path.join(self.headend, "www.conf"),
              'server.document-root = %s\n' % lighttpd_str(os.path.join(self.headend, "www")) +
              'server.bind = "127.0.0.1"\nserver.port = 80\n'
              'server.errorlog = %s\n' % lighttpd_str(os.path.join(self.logs, "headend-www-error.log")))
        return serial

    def join_headend(self, host, serial):
        """This box provisioned at the head-end of the box in `host` (its key pair and entry in
        that head-end's database, made once; the head-end is started again to serve it) and its
        key installed; returns its serial. A box keeps its serial across `up`s; without --serial
        it takes the first one the head-end does not know."""
        serial = self.read("headend", "serial") or serial
        os.makedirs(self.headend, mode=0o700, exist_ok=True)
        lock = os.open(os.path.join(host.headend, ".join.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            db = os.path.join(host.headend, "boxes.db")
            with open(db) as f:
                lines = [l for l in f.read().splitlines() if l.strip()]
            known = [l.split()[0] for l in lines]
            if not serial:
                number = int(DEFAULT_SERIAL[5:])
                while "VO01-%010d" % number in known:
                    number += 1
                serial = "VO01-%010d" % number
            if serial not in known:
                tmp = tempfile.mkdtemp(prefix=".join-", dir=host.headend)
                try:
                    run([os.path.join(self.sim, "bootserver"), "provision", "--db", os.path.join(tmp, "db"),
                         "--keys", tmp, "%s:%d" % (serial, SESSIONS_OFFSET)], "provisioning the box at the head-end")
                    os.chmod(os.path.join(tmp, serial + ".key"), 0o600)
                    os.replace(os.path.join(tmp, serial + ".key"), os.path.join(host.headend, serial + ".key"))
                    with open(os.path.join(tmp, "db")) as f:
                        lines += [l for l in f.read().splitlines() if l.strip()]
                finally:
                    shutil.rmtree(tmp, ignore_errors=True)
                write(db, "\n".join(lines) + "\n")
                os.chmod(db, 0o600)
                host.restart_headend()
            write(os.path.join(self.headend, "serial"), serial + "\n")
            key = os.path.join(self.root, "etc", "vbc", "box.key")
            shutil.copy(os.path.join(host.headend, serial + ".key"), key + ".tmp")
            os.chmod(key + ".tmp", 0o600)
            os.replace(key + ".tmp", key)
        finally:
            os.close(lock)
        return serial

    def restart_headend(self):
        """Asks this box's init to start its head-end again (it then reads its database anew)
        and waits until the new one sends."""
        old = self.read("run", "headend.pid")
        ipc_call(self.ipc, "init", "cmd=headend&from=box.sh", None)
        deadline = time.monotonic() + 30
        while not (os.path.exists(os.path.join(self.run, "headend.ready")) and
                   self.read("run", "headend.pid") not in ("", old)):
            if time.monotonic() > deadline:
                raise BoxError("the head-end of the box in %s did not start again within 30 s (see %s)"
                               % (self.state, os.path.join(self.logs, "headend.log")))
            time.sleep(0.05)

    def provision_hardware(self, serial, system):
        """Every device of the box; the parameter area provisioned once, as at the factory, and
        marked complete last: a provisioning cut short is made again from the start."""
        done = os.path.join(self.hw, ".provisioned")
        if os.path.exists(done):
            return
        shutil.rmtree(self.hw, ignore_errors=True)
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
        write(done, "")

    def end_leftovers(self):
        """Ends what a box whose init died left running in this folder (the caller holds the
        lock, so nothing of a live box is touched); returns how many processes were ended."""
        left = self.processes()
        if left:
            end_processes(self.state)
        return len(left)

    # -- up --------------------------------------------------------------------------------------
    def up(self, serial, system, versions, fault=None, tick=None, shared=None, console_port=None):
        check_versions(versions)
        host = None
        if shared:
            host = Box(shared, self.build)
            if host.state == self.state:
                raise BoxError("--headend names this box's own state folder")
            if fault or versions:
                raise BoxError("--headend-fault and --version belong to the box whose head-end is shared "
                               "(%s)" % host.state)
            if host.read("run", "headend-of"):
                raise BoxError("the box in %s uses the head-end of %s: give that one"
                               % (host.state, host.read("run", "headend-of")))
            if not host.locked() or not host.pid_alive("init"):
                raise BoxError("the box in %s, whose head-end this box would share, is not running "
                               "(box.sh up --state %s first)" % (host.state, host.state))
        if fault and fault not in HEADEND_FAULTS:
            raise BoxError("no head-end fault %s; the faults are: %s" % (fault, " ".join(HEADEND_FAULTS)))
        # The box's message channels and sockets are Unix sockets in the state folder, whose
        # paths the kernel limits (its longest: a reply channel, ipc/rpc.PID.N).
        room = SOCKET_PATH_MAX - len("/ipc/rpc.4194304.4294967295")
        if len(os.fsencode(self.state)) > room:
            raise BoxError("the state folder's path is too long for the box's sockets (%d bytes, at most %d): "
                           "choose a shorter --state" % (len(os.fsencode(self.state)), room))
        lock = self.lock()
        ended = self.end_leftovers()
        if ended:
            print("ended %d processes left by a box whose init had died" % ended)
        self.ensure_build()
        for d in (self.root, self.ipc, self.logs, self.run):
            os.makedirs(d, exist_ok=True)
        for d in (self.run, self.logs):
            for f in os.listdir(d):
                os.unlink(os.path.join(d, f))
        os.chmod(self.ipc, 0o770)
        for f in os.listdir(self.ipc):  # channels of an earlier box: their owners are gone
            try:
                os.unlink(os.path.join(self.ipc, f))
            except OSError:
                pass
        write(os.path.join(self.run, "build"), self.build + "\n")
        if fault:
            write(os.path.join(self.run, "headend-fault"), fault + "\n")
        if versions:
            write(os.path.join(self.run, "versions-asked"), "\n".join(versions) + "\n")
        if tick:
            write(os.path.join(self.run, "tick"), "%d\n" % tick)
        self.install()
        if host:
            serial = self.join_headend(host, serial)
            write(os.path.join(self.run, "headend-of"), host.state + "\n")
        else:
            serial = self.provision_headend(serial or DEFAULT_SERIAL)
        self.provision_hardware(serial, system)
        started = time.monotonic()
        netns = [os.path.join(SRC, "scripts", "netns-run.sh")]
        if host:
            # Inside the network namespace of the box whose head-end it shares, as the boxes of
            # one head-end share its network.
            netns = ["nsenter", "--target", host.read("run", "init.pid"), "--net"]
            if os.getuid() != 0:
                netns[3:3] = ["--user", "--preserve-credentials"]
            netns.append("--")
        init = spawn(netns + [sys.executable, os.path.abspath(__file__), "_init", "--state", self.state,
                              "--lock-fd", str(lock)],
                     self.env(), os.path.join(self.logs, "init.log"), os.path.join(self.run, "init.pid"),
                     pass_fds=(lock,))
        os.close(lock)  # the init holds it now, for the box's life
        port = self.start_console(console_port)
        while True:
            boot = self.read("run", "boot")
            if boot:
                break
            if init.poll() is not None:
                boot = "failed: the box's start-up ended (see %s)" % os.path.join(self.logs, "init.log")
                break
            if time.monotonic() - started > READY_TIMEOUT:
                boot = "failed: not ready after %d s at step \"%s\"" % (READY_TIMEOUT, self.read("run", "step"))
                break
            time.sleep(0.05)
        took = time.monotonic() - started
        if boot != "ok":
            raise BoxError("%s\n  logs: %s (rcS.log, vbc.log, ...)\n  the box stays up for a look: "
                           "console http://127.0.0.1:%d/, `box.sh down` ends it" % (boot, self.logs, port))
        print("box up in %.1f s (boot: %s), serial %s" % (took, self.read("run", "boot-kind"), serial))
        print("console: http://127.0.0.1:%d/" % port)
        print("state:   %s" % self.state)

    def start_console(self, port=None):
        """The web console, outside the box's namespace on a loopback port (`port` when given and
        free, as when the console restarts the box and its page comes back); returns the port."""
        if port:
            probe = socket.socket()
            try:
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                probe.bind(("127.0.0.1", port))
            except OSError:
                port = None
            finally:
                probe.close()
        port = port or free_port()
        spawn([sys.executable, os.path.join(HERE, "console.py"), "--state", self.state, "--port", str(port),
               "--build", self.build],
              self.env(), os.path.join(self.logs, "console.log"), os.path.join(self.run, "console.pid"))
        write(os.path.join(self.run, "console.port"), "%d\n" % port)
        return port

    def console(self):
        """Starts the console of a running box again when it is not running."""
        if not self.locked():
            raise BoxError("the box in %s is not running" % self.state)
        if not self.pid_alive("console"):
            self.start_console()
        print("console: http://127.0.0.1:%s/" % self.read("run", "console.port"))

    # -- down, status, keys, screen, logs --------------------------------------------------------------
    def down(self):
        # The init first, so that it restarts nothing of what ends after it.
        n = 0
        init = self.pid_alive("init")
        if init:
            kill(init, signal.SIGTERM)
            deadline = time.monotonic() + 3
            while is_ours(init, self.state) and time.monotonic() < deadline:
                time.sleep(0.02)
            kill(init, signal.SIGKILL)
            n += 1
        n += end_processes(self.state)
        for f in ("init.pid", "console.pid", "console.port", "boot", "health"):
            try:
                os.unlink(os.path.join(self.run, f))
            except OSError:
                pass
        if not n:
            print("the box in %s is not running" % self.state)
        else:
            print("the box in %s is down (%d processes ended)" % (self.state, n))

    def problem(self):
        """Why the box cannot work now, or "" when it is whole (or still starting)."""
        if not self.locked():
            left = self.processes()
            if left:
                return ("its init died; %d of its processes still run (box.sh up starts it again, "
                        "box.sh down ends them)" % len(left))
            return "not running"
        health, when, problem = self.health()
        if when and time.time() - when > 10:
            return "its init has not looked at the box for %.0f s" % (time.time() - when)
        return problem

    def status(self):
        problem = self.problem()
        if problem == "not running":
            print("the box in %s is not running" % self.state)
            return 1
        port = self.read("run", "console.port")
        print("console:  http://127.0.0.1:%s/%s" % (port, "" if self.pid_alive("console") else
                                                    " (not running: box.sh console starts it again)"))
        print("boot:     %s (%s)" % (self.read("run", "boot") or "starting: " + self.read("run", "step"),
                                    self.read("run", "boot-kind") or "-"))
        print("params:   %s" % self.read("run", "params"))
        tick = self.read("run", "tick")
        print("wardend:  tick %s" % ("%s ms (test timing)" % tick if tick else "10 s"))
        fault = self.read("run", "headend-fault")
        if fault:
            print("head-end: fault %s (%s)" % (fault, HEADEND_FAULTS.get(fault, "?")))
        if self.read("run", "headend-of"):
            print("head-end: shared, the box in %s" % self.read("run", "headend-of"))
        health, _, _ = self.health()
        print("processes:")
        for name in SERVICES:
            pid, state = health.get(name, (0, "-"))
            print("  %-12s %-8s %s" % (name, pid or "-", state))
        print("health:   %s" % ("BROKEN: " + problem if problem else "ok"))
        print("hardware: (one line a device; all of it: hwsim --state %s show [NAME])" % self.hw)
        for name, path, health, detail in self.devices():
            print("  %-11s %-24s %-6s %s" % (name, path, health, detail))
        return 1 if problem else 0

    # What `status` says of each kind of device: the lines of `hwsim show` that tell its state.
    DEVICE_LINES = {"au1550_gpio": ("maps",), "nor_flash": ("blocks erased",), "pnx8510": ("row", "transfers"),
                    "avr_isp": ("reset", "firmware"), "avr_ir": ("mode", "reads", "pending"), "kernelhost": ()}

    def devices(self):
        """[(name, box path, health, state)] of every device, from `hwsim show`: health "ok", or
        "fault" (faults set on it, named in the state), "down" (the kernel host serving it is
        gone) or "BROKEN" (hwsim cannot reach it)."""
        r = self.hwsim("show", check=False, capture=True)
        found = []
        for line in r.stdout.splitlines():
            if not line.startswith(" ") and ": " in line:
                name, _, rest = line.partition(": ")
                found.append([name] + (rest.split() + ["?", "?"])[:2] + [[]])
            elif found and line.startswith("  ") and not line.startswith("   ") and not line.endswith(":"):
                found[-1][3].append(line.strip())  # not a register bank's rows nor its name
        out = []
        for name, path, model, lines in found:
            faults = [l[len("fault "):] for l in lines if l.startswith("fault ")]
            errors = [l.strip("()") for l in lines if l.startswith("(")]
            keep = self.DEVICE_LINES.get(model)
            state = [l.split(", addresses")[0] for l in lines
                     if keep is None or any(l.startswith(k) for k in keep)][:3]
            if model == "kernelhost":
                up = any("(up)" in l for l in lines)
                health, state = ("ok" if up else "down"), ["served by the kernel host"]
            else:
                health = "BROKEN" if errors else "fault" if faults else "ok"
            out.append((name, path, health, "; ".join(errors + ["fault " + f for f in faults] + state)))
        return out

    def hardware(self):
        """hwsim's view of the machine, without the register dumps."""
        r = self.hwsim("show", check=False, capture=True)
        return "\n".join(l for l in r.stdout.splitlines()
                         if not re.match(r"\s+(0x[0-9a-f]+:|(v1|v2|a1|a2):$)", l))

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

    def ready_for_input(self, what):
        """Raises BoxError unless the box is up and whole: `what` ("keys", "input") names what
        it could not take. A process being replaced is waited for: the init's next look may
        find it whole."""
        problem = self.problem()
        deadline = time.monotonic() + 5
        while problem and "init" not in problem and time.monotonic() < deadline:
            time.sleep(0.1)
            problem = self.problem()
        if problem:
            raise BoxError("the box in %s cannot take %s: %s" % (self.state, what, problem))
        if self.read("run", "boot") != "ok":
            raise BoxError("the box in %s cannot take %s: it is not up (%s)"
                           % (self.state, what, self.read("run", "boot") or "starting"))

    def keys(self, names, hold):
        """Presses keys and checks that each press reached the browser's side."""
        self.ready_for_input("keys")
        keys = load_keys(self.root)
        log = os.path.join(self.logs, "input.log")
        for name in names:
            name = key_name(keys, name)
            start = file_size(log)
            press(self, keys, name, hold)
            want = "irremote %s press" % name
            deadline = time.monotonic() + 2
            while not any(l.startswith(want) for l in read_from(log, start).splitlines()):
                if time.monotonic() > deadline:
                    raise BoxError("%s was sent but did not reach the browser's input (%s)"
                                   % (name, self.problem() or "remoted or inputview may hang; "
                                      "box.sh logs remoted, box.sh logs inputview"))
                time.sleep(0.02)
            print("pressed %s" % name)
        time.sleep(0.4)  # the key-release time-out: the last key's release is out on return

    # -- the IR keyboard and pointer --------------------------------------------------------------
    def ir_input(self, command, args, protocol):
        """type TEXT..., point DX DY, click: the keyboard's or pointer's frames (irinput.py),
        checked to reach the browser's side as keys are."""
        import irinput
        irinput.command(self, command, args, protocol)


# -- the init ---------------------------------------------------------------------------------------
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

    def run_start_scripts(self):
        self.rcs = subprocess.Popen(self.rcs_argv("rcS"), env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=open(os.path.join(self.box.logs, "rcS.log"), "ab"),
                                    stderr=subprocess.STDOUT)
        self.rcs_kind = "rcS"

    def run_boot(self):
        """A configuration reload: the boot from the head-end again, the box's daemons kept."""
        if self.rcs and self.rcs.poll() is None:
            self.log("a boot is already running; the reload waits for it")
            return
        self.rcs = subprocess.Popen(self.rcs_argv("boot"), env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=open(os.path.join(self.box.logs, "rcS.log"), "ab"),
                                    stderr=subprocess.STDOUT)
        self.rcs_kind = "boot"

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


# -- remote-control keys ----------------------------------------------------------------------------
def keys_path(root):
    """The box's key table, which irencode --key reads too."""
    return os.path.join(root, "share", "remoted", "remote.keys")


def load_keys(root):
    """{NAME: (protocol, address, command)} from the box's key table."""
    keys = {}
    try:
        with open(keys_path(root)) as f:
            for line in f:
                words = line.split("#", 1)[0].split()
                if len(words) == 4:
                    keys[words[0]] = (words[1], int(words[2], 0), int(words[3], 0))
    except OSError as e:
        raise BoxError("the box's key table cannot be read: %s (box.sh up installs it)" % e.strerror)
    return keys


def key_name(keys, name):
    """The table's name for NAME, KEY_NAME or a short form in any case ("ok", "volumeup")."""
    for candidate in (name, name.upper(), "KEY_" + name.upper()):
        if candidate in keys:
            return candidate
    raise BoxError("no key %s; the keys are: %s" % (name, " ".join(sorted(keys))))


@contextlib.contextmanager
def ir_lock(box):
    """One sender of IR light at a time per box: the console and `box.sh` share the receiver and
    RC5's toggle bit, and two plays at once would mix their frames into garbage or a held key."""
    os.makedirs(box.run, exist_ok=True)
    fd = os.open(os.path.join(box.run, "ir.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def new_press(box, keys, name, frames=1):
    """The IR timings (irencode's text) of a new press of a key of `keys`, `frames` frames long:
    a new press flips RC5's toggle bit (kept in the state folder, so `box.sh key` and the console
    share it; call it under ir_lock); the repeat frames of a held key keep it. Made once per key, toggle and length."""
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
    with ir_lock(box):
        play(box, new_press(box, keys, name, frames))
    return name


# -- messages ---------------------------------------------------------------------------------------
def parse_message(text):
    """{key: value} of a message, its values decoded once."""
    fields = {}
    for part in text.split("&"):
        k, eq, v = part.partition("=")
        if eq and k not in fields:
            fields[k] = urllib.parse.unquote(v)
    return fields


def ipc_call(ipc_dir, channel, message, timeout):
    """Sends a message to a channel; with a timeout, waits that long for the reply on a private
    channel of its own (the message's "from") and returns it, else None."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    own = None
    try:
        if timeout is not None:
            own = "box-%d-%d" % (os.getpid(), next(_calls))
            own_path = os.path.join(ipc_dir, own)
            try:
                os.unlink(own_path)
            except OSError:
                pass
            s.bind(own_path)
            message = message.replace("&from=", "&_from=") + "&from=" + own
        try:
            s.sendto(message.encode(), os.path.join(ipc_dir, channel))
        except OSError:
            return None
        if timeout is None:
            return None
        s.settimeout(timeout)
        try:
            data = s.recv(4096)
        except OSError:
            return None
        return data.split(b"\0", 1)[0].decode(errors="replace")
    finally:
        s.close()
        if own:
            try:
                os.unlink(os.path.join(ipc_dir, own))
            except OSError:
                pass


def _counter():
    n = 0
    while True:
        n += 1
        yield n


_calls = _counter()


# -- small process helpers -----------------------------------------------------------------------
def is_ours(pid, state):
    """True when the process carries this box's state in its environment. A process that is
    exec'ing shows an empty environment for a moment, so an empty read is read again."""
    want = ("VELA_BOX_STATE=" + state).encode()
    for attempt in range(5):
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = f.read()
        except OSError as e:
            # Not ours to read (another user's), or without a memory (a kernel thread): not the
            # box's; gone: nothing to tell.
            return False if e.errno in (errno.EACCES, errno.EPERM, errno.ESRCH) and os.path.exists(
                "/proc/%d" % pid) else None
        if env:
            return want in env.split(b"\0")
        # No environment at all: a kernel thread (never ours), a zombie (nothing to tell), or
        # a process in the middle of an exec (read again).
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            return None
        if int(fields[6]) & 0x00200000:  # PF_KTHREAD
            return False
        if fields[0] in ("Z", "X"):
            return None
        time.sleep(0.01)
    return None


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (OSError, IndexError):
        return False


def pids_of(state, others=None):
    """The pids of the box's processes. A process found not to be the box's never becomes one
    (the box's processes inherit its environment from their start), so a caller that looks
    often (the init, twice a second, among hundreds of other processes) passes a set `others`
    that keeps them, and they are not read again while their pids live."""
    me = os.getpid()
    live = {int(p) for p in os.listdir("/proc") if p.isdigit()}
    if others is None:
        others = set()
    others &= live
    found = []
    for pid in sorted(live - others - {me}):
        ours = is_ours(pid, state)
        if ours:
            found.append(pid)
        elif ours is not None:
            others.add(pid)
    return found



def lock_holders(path):
    """The pids and programs of the processes that have `path` open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) == path for fd in fds):
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    found.append("%s %s" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace")[:80]))
        except OSError:
            pass
    return found


def kill(pid, sig):
    try:
        os.kill(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def end_processes(state):
    """Ends every process of the box in `state` (SIGTERM, then SIGKILL; a stopped process is
    continued so that it acts on SIGTERM); returns how many there were."""
    procs = set(pids_of(state))
    if not procs:
        return 0
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids_of(state):
            kill(pid, sig)
            kill(pid, signal.SIGCONT)
            procs.add(pid)
        deadline = time.monotonic() + 5
        while pids_of(state) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not pids_of(state):
            break
    return len(procs)


def spawn(argv, env, log, pidfile, session=True, pass_fds=()):
    with open(log, "ab") as out:
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=session, pass_fds=pass_fds)
    write(pidfile, "%d\n" % p.pid)
    return p


def run(argv, what):
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise BoxError("%s failed: %s" % (what, ((r.stderr or r.stdout).strip().splitlines() or ["?"])[-1]))


def write(path, text):
    """Writes a file whole or not at all (a temporary file renamed over it)."""
    tmp = "%s.tmp%d" % (path, os.getpid())
    try:
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_health(box, health, problem, last=None):
    """The init's look at the box, for status, key and the console. Written when it changed
    since `last` (what an earlier call returned), and every few seconds in any case: its time
    tells readers that the init still looks. Returns what to pass as `last` next time."""
    lines = []
    for name, (pid, state) in health.items():
        lines.append("%s %d %s" % (name, pid or 0, state))
    if problem:
        lines.append("problem " + problem)
    now = time.time()
    if last and last[1] == lines and now - last[0] < HEALTH_REFRESH:
        return last
    write(os.path.join(box.run, "health"), "\n".join(["time %.3f" % now] + lines) + "\n")
    return now, lines


HEALTH_REFRESH = 3  # seconds; readers call an init silent for 10 s stale


def last_line(path):
    try:
        with open(path, errors="replace") as f:
            lines = [l.strip() for l in f if l.strip()]
        return lines[-1] if lines else "(nothing logged)"
    except OSError:
        return "(no log)"


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def read_from(path, offset):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def lighttpd_str(text):
    """A string of lighttpd's configuration language: quoted, its quotes escaped. lighttpd reads
    a backslash as itself except before a quote, so a backslash there has no spelling."""
    if '\\"' in text or text.endswith("\\"):
        raise BoxError("lighttpd cannot be given a path with a backslash before a quote or at its end: %s"
                       % text)
    return '"%s"' % text.replace('"', '\\"')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm_command(vm, a):
    """A command for a box in the MIPS VM (sim/box/vmbox.py); its errors are main's."""
    if a.command == "up":
        if a.headend or a.headend_fault or a.silent_headend or a.version:
            raise BoxError("--headend, --headend-fault and --version are for a box on this PC")
        vm.up(a.serial, a.system, a.tick)
    elif a.command == "down":
        vm.down()
    elif a.command == "status":
        return vm.status()
    elif a.command == "key":
        if not a.args:
            raise BoxError("box.sh key NAME...: which keys?")
        vm.keys(a.args, a.hold)
    elif a.command == "screen":
        if len(a.args) != 1:
            raise BoxError("box.sh screen FILE.png")
        vm.screen(a.args[0])
    elif a.command == "logs":
        vm.logs_(a.args[0] if a.args else None)
    elif a.command == "console":
        vm.box.console()
    elif a.command in ("type", "point", "click"):
        vm.ir_input(a.command, a.args, a.protocol)
    else:
        raise BoxError("box.sh %s is not there yet for a box in the MIPS VM (up, status, key, screen, logs, "
                       "console and down are)" % a.command)
    return 0


def main():
    ap = argparse.ArgumentParser(prog="box.sh", description="The whole VelaOne box on this PC.")
    ap.add_argument("command", choices=["up", "down", "status", "key", "type", "point", "click", "screen", "logs",
                                        "console", "_init"])
    ap.add_argument("args", nargs="*")
    ap.add_argument("--state", default=os.environ.get("VELA_BOX_STATE_DIR", os.path.join(SRC, "build", "box")),
                    help="the box's state folder (default build/box)")
    ap.add_argument("--serial", help="the box's serial (first up only; default %s, or with --headend the "
                                     "first one its head-end does not know)" % DEFAULT_SERIAL)
    ap.add_argument("--system", default="PAL", help="TV system in the parameter area (first up only)")
    ap.add_argument("--version", action="append", default=[], metavar="OBJECT=N",
                    help="start a head-end object at version N (%s)" % ", ".join(known_objects()))
    ap.add_argument("--headend-fault", choices=sorted(HEADEND_FAULTS), metavar="NAME",
                    help="up: a head-end with one fault: %s" % ", ".join(HEADEND_FAULTS))
    ap.add_argument("--silent-headend", action="store_true", help="up: the same as --headend-fault silent")
    ap.add_argument("--headend", metavar="DIR",
                    help="up: share the head-end (and network) of the running box in DIR, with a serial of "
                         "this box's own")
    ap.add_argument("--console-port", type=int, metavar="PORT", help=argparse.SUPPRESS)
    ap.add_argument("--tick", type=int, metavar="MS",
                    help="up: wardend's tick in ms (default: its own 10 s; shorter for tests)")
    ap.add_argument("--hold", type=int, default=1, metavar="FRAMES", help="key: frames to send (held key)")
    ap.add_argument("--protocol", default="rcmm", metavar="rcmm|4ppm",
                    help="type, point, click: the IR keyboard's and pointer's protocol (default rcmm)")
    ap.add_argument("--lock-fd", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--target", choices=["host", "mipsel-vm"], default="host",
                    help="up: where the box's programs run: this PC (host, the release build) or the MIPS VM "
                         "(mipsel-vm, the mipsel build on an emulated MIPS32)")
    a = ap.parse_intermixed_args()  # box.sh type --protocol 4ppm TEXT: options anywhere
    sys.modules.setdefault("box", sys.modules[__name__])  # irinput's `import box` is this module
    try:
        import vmbox
        if a.target == "mipsel-vm" or (a.command != "up" and vmbox.is_vm(a.state)):
            return vm_command(vmbox.VMBox(a.state), a)
        box = Box(a.state)
        if a.command == "up":
            box.up(a.serial, a.system, a.version, "silent" if a.silent_headend else a.headend_fault, a.tick,
                   a.headend, a.console_port)
        elif a.command == "_init":
            return Init(box).run()
        elif a.command == "down":
            box.down()
        elif a.command == "console":
            box.console()
        elif a.command == "status":
            return box.status()
        elif a.command == "key":
            if not a.args:
                raise BoxError("box.sh key NAME...: which keys?")
            box.keys(a.args, a.hold)
        elif a.command in ("type", "point", "click"):
            box.ir_input(a.command, a.args, a.protocol)
        elif a.command == "screen":
            if len(a.args) != 1:
                raise BoxError("box.sh screen FILE.png")
            box.screen(a.args[0])
        elif a.command == "logs":
            box.logs_(a.args[0] if a.args else None)
    except BoxError as e:
        print("box.sh: %s" % e, file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader of our output went away (`box.sh status | grep -q ...`): not an error of
        # the box, and nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except OSError as e:
        # A full disk, a read-only folder, a file that went away: one line naming the cause.
        where = " (%s)" % e.filename if e.filename else ""
        print("box.sh: %s%s" % (e.strerror or e, where), file=sys.stderr)
        return 1
    except subprocess.SubprocessError as e:
        print("box.sh: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
