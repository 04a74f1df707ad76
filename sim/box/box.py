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
import re
import fcntl
import os
import signal
import socket
import subprocess
import sys
import time

from boxstate import (BoxError, DAEMONS, DEFAULT_SERIAL, HEADEND_FAULTS, HERE, READY_TIMEOUT, SAP,
    SERVICES, SOCKET_PATH_MAX, SRC, check_versions, file_size, free_port, known_objects, read_from,
    write)
from boxprocs import (end_processes, ipc_call, is_ours, kill, lock_holders, parse_message, pids_of,
    spawn)
from boxkeys import key_name, load_keys, press
from boxinit import Init
# Also taken from this module by the console, irinput, the tests and the benchmarks.
from boxkeys import ir_lock, new_press, play  # noqa: F401
from boxstate import START_WAIT, WATCHED  # noqa: F401
from boxprovision import Provisioning


class Box(Provisioning):
    """A box in its state folder: its processes, its health, its lock, and the commands of
    box.sh (up, down, status, keys, screen, logs)."""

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
        found: dict[str, list[int]] = {name: [] for name in SERVICES}
        progs = {os.path.join(self.root, "bin", n): n for n in DAEMONS}
        progs.update({os.path.join(self.sim, "inputview"): "inputview",
                      os.path.join(self.sim, "kernelhost"): "kernelhost",
                      os.path.join(self.sim, "bootserver"): "headend"})
        seen: dict[int, tuple[str, int, list[bytes]]] = {}  # pid -> (program, parent, argv)
        for pid in sorted(pids_of(self.state, self.others)):
            try:
                exe = os.readlink("/proc/%d/exe" % pid)
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
                with open("/proc/%d/stat" % pid) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            exe = exe[:-len(" (deleted)")] if exe.endswith(" (deleted)") else exe
            seen[pid] = (exe, parent, argv)
        for pid, (exe, parent, argv) in seen.items():
            # A child a program forked and has not yet made another (wardend starting a daemon,
            # lighttpd a CGI program) still runs that program's file: it is not a second one.
            if parent in seen and seen[parent][0] == exe:
                continue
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
        with open(path, errors="replace") as log:
            sys.stdout.write(log.read())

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
