"""The VelaOne box on its own processor: `box.sh up --target mipsel-vm` runs the box's MIPS32
programs (the mipsel build) in the MIPS VM, with the same start scripts, head-end and hardware
simulation as a host box.

The host prepares the state folder as for a host box (the mipsel build installed into DIR/root,
the start scripts, the box's configuration) and starts the VM (scripts/mipsel-vm-box.sh), which
holds the state folder's lock for its life: one box per state folder, and a VM that was killed
leaves the folder free. Inside, the box's own init (scripts/mipsel-vm-box-init.sh) copies what
the box runs into the guest's memory, provisions the head-end and the hardware once (kept in
DIR/persist.tar), starts the head-end and plays rcS. The host reaches the box only over HTTP
through a port forwarded on 127.0.0.1, with a token from the state folder (run/token, the
owner's alone): `status`, `key`, `screen`, `logs` and `down` are requests to the guest's control
CGI (sim/box/vmbox-ctl.sh). `down` asks the guest to save the persistent part and power off; a
VM that does not answer is ended by its pid.
"""
import os
import secrets
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Any

import box as hostbox
from boxkeys import key_name, load_keys
from boxprocs import end_processes, is_ours, spawn, zombie
from boxstate import BoxError, DEFAULT_SERIAL, SOCKET_PATH_MAX, SRC, free_port, write

TARGET = "mipsel-vm"
BUILD = os.path.join(SRC, "build", "mipsel")
READY_TIMEOUT = 420  # seconds: the emulated boot, provisioning (the box's RSA key) included
DOWN_TIMEOUT = 90  # seconds for the guest to save the persistent part and power off
TITLE = "MIPS32 (emulated)"


def is_vm(state):
    """True when the state folder holds a box of the MIPS VM."""
    try:
        with open(os.path.join(os.path.realpath(state), "run", "target")) as f:
            return f.read().strip() == TARGET
    except OSError:
        return False


class VMBox:
    def __init__(self, state):
        self.box = hostbox.Box(state, BUILD)
        self.state = self.box.state

    def read(self, *parts):
        return self.box.read(*parts)

    def url(self, cmd, **params):
        port = self.read("run", "vm.port")
        if not port:
            raise BoxError("the box in %s is not running" % self.state)
        q = {"t": self.read("run", "token"), "cmd": cmd}
        q.update({k: str(v) for k, v in params.items()})
        return "http://127.0.0.1:%s/cgi-bin/ctl?%s" % (port, urllib.parse.urlencode(q))

    def call(self, cmd, timeout=30, **params):
        """The guest's answer (bytes) to one command; BoxError with the guest's own words when it
        refused, or when the VM does not answer."""
        try:
            with urllib.request.urlopen(self.url(cmd, **params), timeout=timeout) as r:
                return r.read()
        except urllib.error.HTTPError as e:
            raise BoxError(e.read().decode(errors="replace").strip() or str(e))
        except (OSError, urllib.error.URLError) as e:
            if not self.box.locked():
                raise BoxError("the box in %s is not running" % self.state)
            raise BoxError("the box's VM does not answer (%s); box.sh down ends it"
                           % getattr(e, "reason", e))

    def console_says(self):
        """The guest init's last word on the serial console before its control server runs
        ("copied", "control", "ERROR ..."): an error, or "control" once that was said."""
        try:
            with open(os.path.join(self.box.logs, "vm.log"), errors="replace") as f:
                said = [l.split(None, 2)[2].strip() for l in f if l.startswith("@@BOX ") and len(l.split()) > 2]
        except OSError:
            return ""
        for w in said:
            if w.startswith("ERROR "):
                return w
        return "control" if "control" in said else (said[-1] if said else "booting")

    def vm_pid(self):
        try:
            pid = int(self.read("run", "vm.pid"))
        except ValueError:
            return None
        return pid if is_ours(pid, self.state) else None

    # -- up ----------------------------------------------------------------------------------
    def up(self, serial, system, tick=None):
        room = SOCKET_PATH_MAX - len("/ipc/rpc.4194304.4294967295")
        if len(os.fsencode(self.state)) > room:
            raise BoxError("the state folder's path is too long for the box's sockets (%d bytes, at most %d): "
                           "choose a shorter --state" % (len(os.fsencode(self.state)), room))
        if "," in self.state or " " in self.state:
            raise BoxError("the VM cannot share a state folder whose path holds a comma or a blank: "
                           "choose another --state")
        lock = self.box.lock()
        try:
            ended = self.box.end_leftovers()
            if ended:
                print("ended %d processes left by a box whose VM had died" % ended)
            log = os.path.join(SRC, "build", "mipsel-vm-box-prepare.log")
            os.makedirs(os.path.dirname(log), exist_ok=True)
            with open(log, "w") as f:
                if subprocess.run([os.path.join(SRC, "scripts", "mipsel-vm-box.sh"), "prepare"],
                                  stdout=f, stderr=subprocess.STDOUT).returncode != 0:
                    raise BoxError("preparing the MIPS VM failed; see %s" % log)
            for d in (self.box.root, self.box.logs, self.box.run):
                os.makedirs(d, exist_ok=True)
            for d in (self.box.run, self.box.logs):
                for name in os.listdir(d):
                    os.unlink(os.path.join(d, name))
            self.box.install()
            write(os.path.join(self.box.run, "target"), TARGET + "\n")
            write(os.path.join(self.box.run, "build"), BUILD + "\n")
            token = secrets.token_hex(16)
            write(os.path.join(self.box.run, "token"), token + "\n")
            os.chmod(os.path.join(self.box.run, "token"), 0o600)
            write(os.path.join(self.box.run, "serial"), (serial or DEFAULT_SERIAL) + "\n")
            write(os.path.join(self.box.run, "system"), system + "\n")
            if tick:
                write(os.path.join(self.box.run, "tick"), "%d\n" % tick)
            port = free_port()
            write(os.path.join(self.box.run, "vm.port"), "%d\n" % port)
            started = time.monotonic()
            vm = spawn([os.path.join(SRC, "scripts", "mipsel-vm-box.sh"), "boot", self.state, str(port)],
                               self.box.env(), os.path.join(self.box.logs, "vm.log"),
                               os.path.join(self.box.run, "vm.pid"), pass_fds=(lock,))
        finally:
            os.close(lock)  # the VM holds it now, for the box's life
        boot = ""
        while True:
            if vm.poll() is not None:
                boot = "failed: the VM ended (see %s)" % os.path.join(self.box.logs, "vm.log")
                break
            if time.monotonic() - started > READY_TIMEOUT:
                boot = "failed: not ready after %d s (%s)" % (READY_TIMEOUT, boot or "the VM never answered")
                break
            # The guest's own progress on its serial console: nothing is sent to its network
            # card before it says "control" (see scripts/mipsel-vm-box-init.sh).
            said = self.console_says()
            if said.startswith("ERROR "):
                boot = "failed: " + said[len("ERROR "):]
                break
            if said != "control":
                boot = "starting: " + said
                time.sleep(0.2)
                continue
            try:
                boot = self.call("ready", timeout=5).decode(errors="replace").splitlines()[0]
            except (BoxError, IndexError):
                pass
            if boot == "ok" or boot.startswith("failed"):
                break
            time.sleep(0.5)
        took = time.monotonic() - started
        if boot != "ok":
            raise BoxError("%s\n  logs: box.sh logs --state %s (vm, rcS, vbc, ...)\n  the box stays up for a "
                           "look; `box.sh down` ends it" % (boot, self.state))
        info = dict(l.split(" ", 1) for l in self.call("ready").decode().splitlines()[1:] if " " in l)
        write(os.path.join(self.box.run, "up-seconds"), "%.2f\n" % took)
        print("box up in %.1f s on %s (boot: %s), serial %s" % (took, TITLE, info.get("kind", "?"),
                                                                info.get("serial", "?")))
        console = self.box.start_console()
        print("console: http://127.0.0.1:%d/" % console)
        print("state:   %s" % self.state)

    # -- down, status, keys, screen, logs ---------------------------------------------------------
    def down(self):
        pid = self.vm_pid()
        if not pid:
            n = end_processes(self.state)
            self._forget()
            print("the box in %s is not running%s" % (self.state, " (%d processes ended)" % n if n else ""))
            return
        saved = True
        try:
            self.call("down", timeout=10)
        except BoxError as e:
            saved = False
            print("box.sh: %s: the VM is ended without saving" % e, file=sys.stderr)
        deadline = time.monotonic() + (DOWN_TIMEOUT if saved else 0)
        while is_ours(pid, self.state) and not zombie(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if is_ours(pid, self.state) and not zombie(pid):
            if saved:
                print("box.sh: the VM did not power off within %d s: ended by its pid" % DOWN_TIMEOUT,
                      file=sys.stderr)
            saved = False
        n = 1 + end_processes(self.state)
        self._forget()
        print("the box in %s is down (%d processes ended; %s)"
              % (self.state, n, "its persistent part saved" if saved else "the last saved state kept"))

    def _forget(self):
        for f in ("vm.pid", "vm.port", "token", "console.pid", "console.port"):
            try:
                os.unlink(os.path.join(self.box.run, f))
            except OSError:
                pass

    def problem(self):
        if not self.box.locked():
            return "not running"
        return ""

    def status(self):
        if not self.box.locked():
            print("the box in %s is not running" % self.state)
            return 1
        print("target:   %s, the VM's pid %s" % (TITLE, self.vm_pid() or "?"))
        said = self.console_says()
        if said != "control":
            print("boot:     %s" % ("failed: " + said[6:] if said.startswith("ERROR ") else "starting: " + said))
            return 1
        text = self.call("status", timeout=15).decode(errors="replace")
        sys.stdout.write(text)
        return 1 if "BROKEN" in text else 0

    def keys(self, names, hold):
        keys = load_keys(self.box.root)
        for name in names:
            name = key_name(keys, name)
            answer = self.call("key", name=name, hold=hold).decode(errors="replace")
            print(answer.splitlines()[0])

    def screen(self, out):
        png = self.call("screen", timeout=60)
        if not png.startswith(b"\x89PNG"):
            raise BoxError("the box sent no picture")
        with open(out, "wb") as f:
            f.write(png)
        print("screen saved in %s" % out)

    def logs_(self, name):
        if not self.box.locked() or name == "vm":  # the guest's serial console is the host's
            return self.box.logs_(name)  # what the last `down` copied back
        sys.stdout.write(self.call("logs", name=name or "").decode(errors="replace"))

    def ir_input(self, command, args, protocol):
        """box.sh type TEXT... | point DX DY | click on a box in the VM: the frames are built
        here from the box's tables (irinput.py, as for a host box), played in the guest, and
        checked to reach the browser's side through its log."""
        import irinput
        if command == "point" and len(args) != 2:
            raise BoxError("box.sh point DX DY: two whole numbers (DX to the right, DY upward)")
        if command == "click" and args:
            raise BoxError("box.sh click takes no arguments")
        irinput.check_protocol(protocol)
        kbd, mouse = irinput.addresses(self.box.root, protocol)
        if command == "type":
            text = " ".join(args)
            frames = irinput.typing_frames(irinput.keyboard(self.box.root), text, protocol, kbd)
            fifo, done = "irkeyb", "typed %r" % text
            arrived = lambda lines: irinput.typed(lines) == text and \
                sum(w[2] == "press" for w in lines) == sum(w[2] == "release" for w in lines)
        elif command == "point":
            dx, dy = irinput.move_amount(args[0], "DX"), irinput.move_amount(args[1], "DY")
            if not dx and not dy:
                raise BoxError("a move of 0, 0 moves nothing")
            frames = irinput.pointer_frames(protocol, mouse, kbd, dx, dy)
            fifo, done = "gpmdata", "pointer moved %d, %d" % (dx, dy)
            arrived = lambda lines: len(irinput.packets(lines)) == len(frames) and \
                (sum(p[1] for p in irinput.packets(lines)), sum(p[2] for p in irinput.packets(lines))) == (dx, dy)
        else:
            frames = irinput.pointer_frames(protocol, mouse, kbd, click=True)
            fifo, done = "gpmdata", "clicked"
            arrived = lambda lines: [p[0] != 0 for p in irinput.packets(lines)] == [True, False]
        offset = len(self.call("logs", name="input"))

        def since():
            text = self.call("logs", name="input")[offset:].decode(errors="replace")
            return [l.split() for l in text.splitlines() if l.startswith(fifo + " ")]
        for i in range(0, len(frames), 40):
            self.call("frames", timeout=60, f="_".join(".".join(a) for a in frames[i:i + 40]))
        deadline = time.monotonic() + 10
        while not arrived(since()):
            if time.monotonic() > deadline:
                raise BoxError("%s was sent (%s, %d frames) but did not reach the browser's input whole"
                               % (done, protocol, len(frames)))
            time.sleep(0.2)
        if command != "type":
            done += ", pointer at %s" % irinput.packets(since())[-1][3]
        print("%s (%s, %d frames)" % (done, protocol, len(frames)))

    def stats(self):
        """{"uptime", "counters", "processes": [(pid, name, rss_kb, pss_kb)], ...} of the guest."""
        found: dict[str, Any] = {"processes": []}
        for line in self.call("stats").decode().splitlines():
            words = line.split()
            if words and words[0] == "process":
                kv = dict(w.split("=") for w in words[3:])
                found["processes"].append((int(words[1]), words[2], int(kv["rss_kb"] or 0), int(kv["pss_kb"] or 0)))
            elif words:
                found[words[0]] = words[1:]
        return found
