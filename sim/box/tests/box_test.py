#!/usr/bin/env python3
"""The whole box through box.py as an integrator uses it, and the faults a box meets in the
field, each injected as a field engineer would (stop, kill, cut power, corrupt, run twice):
  - start-up: keys reach the browser's side; a failed boot names the boot client's own error
    and the next boot recovers; a first `up` cut short, a bad --version, two `up` at once;
  - supervision: exactly one working instance of every long-running process, whatever hangs
    or dies (wardend with the test tick, so that its give-up takes seconds);
  - remote input across a remoted restart: no key stays pressed, no old press is delivered;
  - the box's other channels: reboot, configuration reload, error events, flash update;
  - the remote's whole reach: text typed on the IR keyboard, the IR pointer moved and clicked
    (RC-MM and 4PPM), the pointer steered through ptrsim by the remote's direction keys.
Environment: VELA_BUILD_DIR (the build whose programs the box runs).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.dirname(HERE))
import box as boxlib  # noqa: E402
import irinput  # noqa: E402

BUILD = os.environ.get("VELA_BUILD_DIR", os.path.join(SRC, "build", "release"))
BOX = [sys.executable, os.path.join(SRC, "sim", "box", "box.py")]
TICK = "200"  # wardend's test tick: a hung daemon is given up on within a few seconds


def wait_for(what, check, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class BoxCase(unittest.TestCase):
    """A fresh state folder per test; `down` must leave no process of the box."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vela-box-")
        self.state = os.path.join(self.work, "box")
        self.env = dict(os.environ, VELA_BOX_BUILD=BUILD)
        self.box = boxlib.Box(self.state, BUILD)

    def tearDown(self):
        self.run_box("down")
        left = self.box.processes()
        shutil.rmtree(self.work, ignore_errors=True)
        self.assertEqual(left, {}, "box.py down left processes running")

    def run_box(self, *args, timeout=300):
        return subprocess.run(BOX + list(args) + ["--state", self.state], env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def logs(self, *names):
        return "".join("\n--- %s.log\n%s" % (n, "\n".join(self.box.read("logs", n + ".log").splitlines()[-15:]))
                       for n in names)

    def up(self, *args):
        r = self.run_box("up", "--tick", TICK, *args)
        if r.returncode != 0:
            logs = self.logs("init", "rcS", "wardend", "remoted", "ptrsim")
            self.run_box("down")  # the next case starts from a box that is down
            self.fail("up failed: %s%s%s" % (r.stdout, r.stderr, logs))
        return r

    def key(self, name):
        r = self.run_box("key", name)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.logs("init", "inputview", "remoted"))

    def vbc(self, *parts):
        return os.path.join(self.state, "root", "var", "vbc", *parts)

    def records(self, kind="irremote"):
        with open(os.path.join(self.state, "logs", "input.log")) as f:
            return [l.split()[:3] for l in f if l.startswith(kind)]

    def one_of_each(self):
        """{name: pid} once every long-running process runs exactly once and the watched
        daemons are registered under those pids; None until then."""
        named = self.box.named()
        if any(len(pids) != 1 for pids in named.values()):
            return None
        reg = self.box.registered()
        if any(reg.get(n) != named[n][0] for n in boxlib.WATCHED):
            return None
        return {n: pids[0] for n, pids in named.items()}


class Names(unittest.TestCase):
    """Which of the box's processes are which program, without a box: a program's forked child
    that has not yet started another program (wardend starting a daemon) is not a second one."""

    def test_a_forked_child_is_not_a_second_instance(self):
        work = tempfile.mkdtemp(prefix="vela-names-")
        self.addCleanup(shutil.rmtree, work, True)
        box = boxlib.Box(os.path.join(work, "box"), BUILD)
        os.makedirs(os.path.join(box.root, "bin"))
        fake = os.path.join(box.root, "bin", "wardend")
        shutil.copy("/bin/dash", fake)
        # The subshell stays a forked copy of its parent while it waits for sleep.
        p = subprocess.Popen([fake, "-c", "(sleep 30; true) & wait"], env=dict(os.environ, VELA_BOX_STATE=box.state),
                             start_new_session=True)
        self.addCleanup(lambda: (os.killpg(p.pid, signal.SIGKILL), p.wait()))
        wait_for("the subshell and its sleep", lambda: len(box.processes()) == 3)
        self.assertEqual(box.named()["wardend"], [p.pid])


class StartUp(BoxCase):
    def test_keys_reach_the_browser_and_down_ends_everything(self):
        r = self.up()
        self.assertIn("(boot: configuration and software updated)", r.stdout)
        self.assertEqual(self.run_box("key", "OK", "KEY_1").returncode, 0)
        wait_for("both keys' press and release", lambda: self.records() == [
            ["irremote", "KEY_OK", "press"], ["irremote", "KEY_OK", "release"],
            ["irremote", "KEY_1", "press"], ["irremote", "KEY_1", "release"]])
        bad = self.run_box("key", "NOSUCHKEY")
        self.assertEqual(bad.returncode, 1)
        self.assertEqual(len(bad.stderr.strip().splitlines()), 1, bad.stderr)
        # ptrsim's pointer packets and the cursor messages it passes on reach the browser's side.
        ipcsend = os.path.join(self.state, "root", "bin", "ipcsend")
        for msg in ("cmd=move&direction=down&speed=1", "cmd=cursor&x=10&y=20"):
            subprocess.run([ipcsend, "ptrsim", msg], env=self.box.env(), check=True, capture_output=True)
        wait_for("ptrsim's packet and cursor message", lambda: any(
            r[:2] == ["gpmdata", "ptrsim"] for r in self.records("gpmdata")) and
            ["browser", "cmd=cursor&x=10&y=20"] in self.records("browser"))
        # The TV's last message was written before the browser's stand-in started: its
        # "ready" bar is on the screen (the start-up did not draw over it).
        status = self.run_box("status")
        self.assertEqual(status.returncode, 0, status.stdout)
        self.assertIn("health:   ok", status.stdout)
        # A second up boots unchanged: the head-end kept its keys and versions.
        self.assertEqual(self.run_box("down").returncode, 0)
        self.assertIn("(boot: unchanged)", self.up().stdout)

    def test_a_state_path_with_shell_characters_boots_and_keeps_its_secrets(self):
        # Blanks, quotes, a backslash and command substitutions: every path that reaches a shell
        # (wardend's "start" runs one) or a configuration file must be quoted.
        mark = os.path.join(self.work, "R")
        self.state = os.path.join(self.work, "it's a \"b\" \\ $(touch %s)" % mark, "b")
        self.box = boxlib.Box(self.state, BUILD)
        self.up()
        self.key("OK")
        status = self.run_box("status")
        self.assertIn("health:   ok", status.stdout)
        self.assertFalse(os.path.exists(mark), "a part of the state path ran as a command")
        # The box's secrets are its owner's alone, and the boot client's log keeps no key.
        mode = lambda *p: os.stat(os.path.join(self.state, *p)).st_mode & 0o777
        self.assertEqual(mode(), 0o700)
        self.assertEqual(mode("headend"), 0o700)
        keys = [f for f in os.listdir(os.path.join(self.state, "headend")) if f.endswith(".key")]
        self.assertTrue(keys)
        for f in keys + ["boxes.db"]:
            self.assertEqual(mode("headend", f), 0o600, f)
        self.assertEqual(mode("root", "etc", "vbc", "box.key"), 0o600)
        vbc = self.box.read("logs", "vbc.log")
        self.assertIn(">> XOR: (not logged)", vbc)
        self.assertNotRegex(vbc, r">> XOR: [0-9A-Fa-f]")
        # A state folder whose sockets the kernel could not name is refused at once, by name.
        long = subprocess.run(BOX + ["up", "--state", os.path.join(self.work, "x" * 90)], env=self.env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((long.returncode, long.stderr.count("\n")), (1, 1), long.stderr)
        self.assertIn("too long for the box's sockets", long.stderr)

    def test_boxes_share_one_head_end_each_with_its_own_serial(self):
        self.up()
        other = os.path.join(self.work, "other")
        run_other = lambda *args: subprocess.run(BOX + list(args) + ["--state", other], env=self.env,
                                                 capture_output=True, text=True, timeout=300)
        try:
            r = run_other("up", "--tick", TICK, "--headend", self.state)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("serial VO01-0000012346", r.stdout)
            # One network: the second box's processes live in the first one's namespace.
            ns = lambda b: os.readlink("/proc/%s/ns/net" % boxlib.Box(b, BUILD).read("run", "init.pid"))
            self.assertEqual(ns(other), ns(self.state))
            self.assertEqual(run_other("key", "OK").returncode, 0)
            self.assertIn("head-end: shared", run_other("status").stdout)
            # The first box down: the second one stays whole, and a new `up` of it says why it
            # cannot boot without its head-end.
            self.assertEqual(self.run_box("down").returncode, 0)
            self.assertEqual(run_other("status").returncode, 0)
            self.assertEqual(run_other("key", "OK").returncode, 0)
            self.assertEqual(run_other("down").returncode, 0)
            r = run_other("up", "--headend", self.state)
            self.assertEqual(r.returncode, 1)
            self.assertIn("is not running", r.stderr)
            # Both up again: the second keeps its serial and boots unchanged.
            self.up()
            r = run_other("up", "--headend", self.state)
            self.assertIn("(boot: unchanged), serial VO01-0000012346", r.stdout)
        finally:
            run_other("down")
        self.assertEqual(boxlib.Box(other, BUILD).processes(), {})

    def test_two_ups_at_once_make_one_box(self):
        first = subprocess.Popen(BOX + ["up", "--tick", TICK, "--state", self.state], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.03)
        second = self.run_box("up", "--tick", TICK)
        out, err = first.communicate(timeout=300)
        self.assertEqual(sorted([first.returncode, second.returncode]), [0, 1], out + err + second.stderr)
        self.assertIn("already up or starting", err + second.stderr)
        self.assertTrue(wait_for("one of each", self.one_of_each))

    def test_a_box_whose_init_died_is_named_broken_and_up_makes_it_whole(self):
        self.up()
        os.kill(int(self.box.read("run", "init.pid")), signal.SIGKILL)
        wait_for("the lock released", lambda: not self.box.locked())
        for cmd in (("status",), ("key", "OK")):
            r = self.run_box(*cmd)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("init died", r.stdout + r.stderr)
        r = self.up()
        self.assertIn("ended", r.stdout)  # the old processes, before anything new started
        self.assertTrue(wait_for("one of each", self.one_of_each))

    def test_a_first_up_cut_short_is_completed_by_the_next(self):
        for mark in (os.path.join("hw", "devices.conf"), os.path.join("headend", "boxes.db")):
            with self.subTest(cut_after=mark):
                shutil.rmtree(self.state, ignore_errors=True)
                p = subprocess.Popen(BOX + ["up", "--tick", TICK, "--state", self.state], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_for(mark, lambda: os.path.exists(os.path.join(self.state, mark)) or p.poll() is not None,
                         timeout=120)
                p.kill()
                p.wait()
                self.run_box("down")
                self.up()
                self.run_box("down")

    def test_a_bad_version_is_refused_at_once_and_never_saved(self):
        started = time.monotonic()
        r = self.run_box("up", "--version", "portal.bin=2")
        self.assertEqual(r.returncode, 1)
        self.assertLess(time.monotonic() - started, 10)
        self.assertIn("did you mean apps/portal.bin?", r.stderr)
        self.assertIn("serials sessions:3 config apps/portal.bin skin.css", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.state, "headend", "versions")))
        self.up("--version", "apps/portal.bin=2")
        self.assertEqual(self.box.read("headend", "versions"), "apps/portal.bin=2")


class BootFailures(BoxCase):
    def test_the_reason_is_the_boot_clients_and_the_next_boot_recovers(self):
        self.up()
        self.run_box("down")
        key = os.path.join(self.state, "headend", "VO01-0000012345.key")
        with open(key, "rb") as f:
            good = f.read()
        cases = [
            # What is wrong, the key file that makes it so, what up must show (the boot client's
            # own words: its stage and the outcome it printed, with its exit code).
            ("a key file that does not match", good[:40] + bytes([good[40] ^ 1]) + good[41:],
             "[VBC::DECRYPT] Unscrambling private RSA key... "),
            ("an over-long key file", b"A" * 1100, "is too big (>1024) (vbc exit code -1)"),
        ]
        for what, spoiled, reason in cases:
            with self.subTest(what):
                os.unlink(self.vbc("pdata.vbc")) if os.path.exists(self.vbc("pdata.vbc")) else None
                with open(key, "wb") as f:
                    f.write(spoiled)
                r = self.run_box("up", "--tick", TICK)
                self.run_box("down")
                with open(key, "wb") as f:
                    f.write(good)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(reason, r.stderr)
                self.assertIn("Failed! (vbc exit code -1)" if "DECRYPT" in reason else reason, r.stderr)
                self.up()
                self.run_box("down")

    def test_files_that_disagree_with_the_run_state_are_fetched_again(self):
        self.up()
        self.run_box("down")
        listed = [n for n in os.listdir(self.vbc()) if n.endswith(".sdp")]
        cases = [
            ("config.xml deleted, run state kept", ["config.xml"], "configuration updated"),
            ("a software file and its SDP deleted", [listed[0][:-4], listed[0]], "software updated"),
            ("a software file corrupted", [], "software updated"),
        ]
        for what, remove, kind in cases:
            with self.subTest(what):
                for name in remove:
                    os.unlink(self.vbc(name))
                if not remove:
                    with open(self.vbc(listed[0][:-4]), "r+b") as f:
                        f.write(b"X")
                # What power cuts during downloads leave, and a boot that never finished.
                open(self.vbc(".skin.css.4242-1.part"), "w").close()
                r = self.up()
                self.run_box("down")
                self.assertIn("(boot: %s)" % kind, r.stdout)
                self.assertEqual([n for n in os.listdir(self.vbc()) if n.endswith(".part")], [])


class HeadendFaults(BoxCase):
    def test_each_fault_shows_its_reason_and_the_next_boot_recovers(self):
        cases = [
            # Nothing announced: the boot client falls back to the head-end's web server, which
            # is silent too.
            ("silent", "[VBC::UNICAST] Unicast request failed (vbc exit code -1)"),
            ("http-down", "[VBC::UNICAST] Unicast request failed (vbc exit code -1)"),
            ("wrong-md5", "[VBC::CONFIG] Failed to download configuration file (vbc exit code -8)"),
            ("no-software-sdp", "[Software] Unable to find a matching SDP description (vbc exit code -4)"),
            # Faults the box gets through: over HTTP, and a stage that starts again.
            ("no-serials", None),
            ("update-midway", None),
        ]
        for fault, reason in cases:
            with self.subTest(fault):
                self.addCleanup(self.run_box, "down")
                r = self.run_box("up", "--tick", TICK, "--headend-fault", fault)
                vbc = self.box.read("logs", "vbc.log")
                shot = self.run_box("screen", os.path.join(self.work, "screen.png"))
                self.run_box("down")
                if reason:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(reason, r.stderr)
                    self.assertIn(reason.split(" (vbc")[0], self.box.read("run", "boot-failure"))
                    self.assertEqual(shot.returncode, 0, shot.stderr)
                else:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn({"no-serials": "Unicast fallback activated",
                                   "update-midway": "restarting CONFIG"}[fault], vbc)
                self.up()
                self.run_box("down")


class Supervision(BoxCase):
    def setUp(self):
        super().setUp()
        self.up()
        self.pids = wait_for("one of each", self.one_of_each)

    def test_a_stopped_daemon_is_killed_for_sure_and_replaced(self):
        old = self.pids["remoted"]
        os.kill(old, signal.SIGSTOP)
        try:
            pids = wait_for("a new registered remoted", lambda: (lambda p: p if p and p["remoted"] != old else None)(
                self.one_of_each()), timeout=60)
        finally:
            try:
                os.kill(old, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.assertFalse(os.path.exists("/proc/%d" % old) and boxlib.is_ours(old, self.box.state))
        self.assertEqual(pids["ptrsim"], self.pids["ptrsim"])
        self.key("OK")

    def test_a_hung_wardend_is_replaced_and_nothing_piles_up(self):
        limits = self.box.stats()["remoted"]
        # The init has looked at the box since (it learns the limits from wardend's answers).
        seen = time.time()
        wait_for("a look of the init", lambda: self.box.health()[1] > seen)
        os.kill(self.pids["wardend"], signal.SIGSTOP)
        os.kill(self.pids["ptrsim"], signal.SIGKILL)
        most = {}
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            for name, pids in self.box.named().items():
                most[name] = max(most.get(name, 0), len(pids))
            time.sleep(0.2)
        try:
            os.kill(self.pids["wardend"], signal.SIGCONT)
        except ProcessLookupError:
            pass
        self.assertEqual(max(most.values()), 1, most)
        pids = wait_for("one of each", self.one_of_each)
        self.assertNotEqual(pids["wardend"], self.pids["wardend"])
        self.assertEqual(pids["remoted"], self.pids["remoted"], "remoted kept running")
        # The new wardend watches remoted with the limits its own registration set.
        self.assertEqual(self.box.stats()["remoted"][2::2][:2], limits[2::2][:2], self.box.read("logs", "init.log"))

    def test_every_long_running_process_comes_back(self):
        for name in ("inputview", "lighttpd", "headend", "headend-www"):
            with self.subTest(name):
                os.kill(self.pids[name], signal.SIGKILL)
                pids = wait_for("a new " + name, lambda: (lambda p: p if p and p[name] != self.pids[name] else None)(
                    self.one_of_each()))
                self.pids = pids
        # A stopped stand-in for the browser makes `key` fail, then it is replaced.
        os.kill(self.pids["inputview"], signal.SIGSTOP)
        r = self.run_box("key", "OK")
        self.assertEqual(r.returncode, 1)
        self.assertIn("did not reach the browser's input", r.stderr)
        wait_for("a new inputview", lambda: (self.one_of_each() or {}).get("inputview", self.pids["inputview"])
                 != self.pids["inputview"])
        # The kernel host is the box's kernel: the whole box restarts, its state kept.
        os.kill(self.pids["kernelhost"], signal.SIGKILL)
        wait_for("the box up again", lambda: self.box.read("run", "boot") == "ok" and (
            self.one_of_each() or {}).get("kernelhost", self.pids["kernelhost"]) != self.pids["kernelhost"])
        self.assertEqual(self.box.read("run", "boot-kind"), "unchanged")
        self.key("OK")

    def test_no_key_stays_pressed_and_no_old_press_arrives_across_a_remoted_restart(self):
        keys = boxlib.load_keys(self.box.root)
        # A key held (many repeat frames) when remoted is killed is released on the browser's side.
        player = threading.Thread(target=boxlib.press, args=(self.box, keys, "KEY_VOLUMEUP", 40))
        player.start()
        wait_for("the press", lambda: ["irremote", "KEY_VOLUMEUP", "press"] in self.records())
        os.kill(self.pids["remoted"], signal.SIGKILL)
        player.join()
        wait_for("a new remoted", lambda: (self.one_of_each() or {}).get("remoted", self.pids["remoted"])
                 != self.pids["remoted"])
        # The frames still in the air after the restart are the new remoted's, which releases
        # the key on its own time-out: either way the last word is a release.
        held = lambda: [r for r in self.records() if r[1] == "KEY_VOLUMEUP"]
        wait_for("the key released", lambda: held()[-1] == ["irremote", "KEY_VOLUMEUP", "release"], timeout=5)
        # A key pressed while no remoted reads the receiver never reaches the browser.
        pids = self.one_of_each()
        os.kill(pids["remoted"], signal.SIGSTOP)
        boxlib.press(self.box, keys, "KEY_2")
        wait_for("a remoted after the stopped one", lambda: (self.one_of_each() or {}).get(
            "remoted", pids["remoted"]) != pids["remoted"], timeout=60)
        self.key("KEY_3")
        names = [r[1] for r in self.records()]
        self.assertNotIn("KEY_2", names)
        self.assertIn("KEY_3", names)

    def test_the_boxs_other_channels(self):
        ipcsend = os.path.join(self.state, "root", "bin", "ipcsend")
        send = lambda msg: subprocess.run([ipcsend, "wardend", msg], env=self.box.env(), check=True,
                                          capture_output=True)
        send("cmd=reporterr&from=portal&code=3&message=disk full")
        wait_for("the event in notify.log", lambda: "event 943 from portal: disk full" in
                 self.box.read("logs", "notify.log"))
        send("cmd=flashcfg")
        wait_for("the flash update recorded", lambda: "flash update" in self.box.read("root", "var", "flash-updates"))
        runs = lambda: self.box.read("logs", "rcS.log").count("fetching the software")
        before = runs()
        send("cmd=updatecfg")
        wait_for("the boot client run again", lambda: runs() == before + 1)
        send("cmd=reboot")
        wait_for("the box started again", lambda: self.box.read("logs", "rcS.log").count("reading the factory")
                 == 2 and self.box.read("run", "boot") == "ok")
        pids = wait_for("one of each", self.one_of_each)
        self.assertNotEqual(pids["wardend"], self.pids["wardend"])
        self.assertEqual(pids["headend"], self.pids["headend"], "the head-end is not the box's")



class RemoteReach(BoxCase):
    """What a person reaches with the box's IR keyboard and pointer and the remote's pointer mode,
    as the browser's side receives it."""

    def setUp(self):
        super().setUp()
        self.up()

    def lines(self, kind):
        with open(os.path.join(self.state, "logs", "input.log")) as f:
            return [l.split() for l in f if l.startswith(kind + " ")]

    def box_ok(self, *args):
        r = self.run_box(*args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.logs("inputview", "remoted"))
        return r

    def test_mixed_case_text_arrives_as_its_keys_and_characters_through_each_protocol(self):
        text = "Hello, WORLD 42!"
        for protocol in ("rcmm", "4ppm"):
            with self.subTest(protocol):
                before = len(self.lines("irkeyb")), len(self.lines("irremote"))
                self.box_ok("type", "--protocol", protocol, text)
                got = self.lines("irkeyb")[before[0]:]
                self.assertEqual(irinput.typed(got), text)
                # The shift key's own records around the capitals (held across "WORLD"), every
                # key let go, the records as the keyboard's table has them.
                names = [(w[1], w[2]) for w in got]
                self.assertEqual(names[:3], [("KEY_LEFTSHIFT", "press"), ("KEY_H", "press"), ("KEY_H", "release")])
                self.assertEqual(names.count(("KEY_LEFTSHIFT", "press")), 3, names)
                self.assertEqual(names[-1], ("KEY_LEFTSHIFT", "release"))
                for name in set(n for n, _ in names):
                    self.assertEqual(names.count((name, "press")), names.count((name, "release")), name)
                self.assertIn(["irkeyb", "KEY_H", "press", "23", "00", "00", "00", "char=H"], got)
                self.assertEqual(len(self.lines("irremote")), before[1], "keyboard keys are not the remote's")

    def test_a_move_and_a_click_arrive_as_packets_that_move_the_pointer(self):
        at = [300, 220]
        for protocol in ("rcmm", "4ppm"):
            with self.subTest(protocol):
                start = len(self.lines("gpmdata"))
                out = self.box_ok("point", "--protocol", protocol, "45", "-60").stdout
                moves = irinput.packets(self.lines("gpmdata")[start:])
                self.assertEqual((sum(p[1] for p in moves), sum(p[2] for p in moves)), (45, -60))
                at = [at[0] + 45, at[1] + 60]  # the screen's y runs downward
                self.assertEqual(moves[-1][3], "%d,%d" % tuple(at))
                self.assertIn("pointer at %d,%d" % tuple(at), out)
                start, keys = len(self.lines("gpmdata")), len(self.lines("irkeyb"))
                self.box_ok("click", "--protocol", protocol)
                self.assertEqual([p[:3] for p in irinput.packets(self.lines("gpmdata")[start:])],
                                 [(1, 0, 0), (0, 0, 0)])
                self.assertEqual(len(self.lines("irkeyb")), keys, "RC-MM's button key is the pointer's")

    def test_the_pointer_mode_steers_the_pointer_through_ptrsim(self):
        self.box_ok("key", "RIGHT")  # outside the mode the direction keys are the page's
        self.box_ok("key", "BLUE")
        self.box_ok("key", "--hold", "3", "RIGHT")
        self.box_ok("key", "OK")
        self.box_ok("key", "BLUE")
        self.box_ok("key", "LEFT")
        asked = lambda: [" ".join(w[1:]) for w in self.lines("pointer")]
        wait_for("the mode left", lambda: asked()[-2:] == ["mode off", "ptrsim cmd=move&direction=stop"])
        self.assertEqual(asked(), [
            "mode on", "ptrsim cmd=mouse&mode=on",
            "ptrsim cmd=move&direction=right&speed=1", "ptrsim cmd=move&direction=right&speed=2",
            "ptrsim cmd=move&direction=right&speed=3", "ptrsim cmd=move&direction=stop",
            "ptrsim cmd=move&direction=click",
            "mode off", "ptrsim cmd=move&direction=stop"])
        # ptrsim's packets reached the pointer: to the right only, then a click where it stopped.
        moves = [dict(x.split("=") for x in w[2:]) for w in self.lines("gpmdata") if w[1] == "ptrsim"]
        steps = [(m["x"], m["y"]) for m in moves if m["buttons"] == "0"]
        self.assertTrue(set(steps) <= {("2", "0"), ("0", "0")}, steps)
        self.assertGreater(int(moves[-1]["pointer"].split(",")[0]), 300)
        self.assertIn("1", [m["buttons"] for m in moves])

    def test_status_is_a_line_a_device_with_its_health(self):
        hwsim = [os.path.join(BUILD, "bin", "hwsim"), "--state", self.box.hw]
        subprocess.run(hwsim + ["fault", "mtd3", "read-fails"], check=True, capture_output=True)
        out = self.run_box("status").stdout
        shown = subprocess.run(hwsim + ["show"], check=True, capture_output=True, text=True).stdout
        devices = [l.split(":")[0] for l in shown.splitlines() if not l.startswith(" ")]
        hardware = out.split("\nhardware:", 1)[1].splitlines()[1:]
        self.assertEqual([l.split()[0] for l in hardware], devices, out)
        health = {l.split()[0]: l.split()[2] for l in hardware}
        self.assertEqual(health.pop("mtd3"), "fault", out)
        self.assertIn("read-fails", [l for l in hardware if l.split()[0] == "mtd3"][0])
        self.assertEqual(set(health.values()), {"ok"}, out)
        self.assertIn("health:   ok", out)

    def test_what_cannot_be_sent_is_refused_with_one_line_and_nothing_sent(self):
        log = os.path.join(self.state, "logs", "input.log")
        cases = [
            (("type", "naïve"), "no key for 'ï'"),
            (("type", "--protocol", "rc5", "x"), "no IR keyboard or pointer protocol rc5"),
            (("point", "1"), "box.sh point DX DY"),
            (("point", "1.5", "2"), "DX: '1.5' is not a whole number"),
            (("point", "0", "0"), "moves nothing"),
        ]
        for args, reason in cases:
            with self.subTest(args):
                size = os.path.getsize(log)
                r = self.run_box(*args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn(reason, r.stderr)
                time.sleep(0.5)
                self.assertEqual(os.path.getsize(log), size, "something reached the browser's side")
        # A remoted that hangs: the text is sent and said not to have arrived.
        remoted = self.box.named()["remoted"][0]
        os.kill(remoted, signal.SIGSTOP)
        try:
            r = self.run_box("type", "hi")
        finally:
            os.kill(remoted, signal.SIGCONT)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertIn("but the browser's input got ''", r.stderr)

if __name__ == "__main__":
    unittest.main()
