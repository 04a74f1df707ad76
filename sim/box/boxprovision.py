"""Preparing a box's state folder: the build, the box's files as a flash image holds them, the
head-end's provisioning (its own or a shared one) and the simulated hardware. Each part is made
in a fresh folder and marked complete last, so one cut short is made again, whole."""
import fcntl
import os
import shutil
import subprocess
import tempfile
import time
from typing import Optional

from boxstate import (BoxError, DEFAULT_SERIAL, HERE, SESSIONS_OFFSET, SRC, StateFolder, lighttpd_str,
    write)
from boxprocs import ipc_call, run


class Provisioning(StateFolder):
    """The preparing half of Box (box.py), which holds the state folder's paths."""

    def ensure_build(self) -> None:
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

    def install(self) -> None:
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

    def provision_headend(self, serial: str) -> str:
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
            with open(os.path.join(soft, "portal.bin"), "wb") as binary:
                binary.write(os.urandom(150000))
            with open(os.path.join(soft, "skin.css"), "w") as css:
                css.write("body { background: #3311ee; color: white; }\n")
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

    def join_headend(self, host: "Provisioning", serial: Optional[str]) -> str:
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

    def restart_headend(self) -> None:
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

    def provision_hardware(self, serial: str, system: str) -> None:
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
