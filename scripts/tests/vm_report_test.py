#!/usr/bin/env python3
"""The MIPS VM's report (scripts/mipsel-vm-report.py) read from made-up serial consoles: what
counts as passed, and what fails the run, when a program passes, fails, hangs, hangs and then
passes its second run, or the VM ends before a program does."""
import os
import subprocess
import sys
import tempfile
import unittest

REPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "mipsel-vm-report.py")


def test_line(name, rc, hung=0):
    return "@@START %s limit=10\n%s@@TEST %s rc=%d secs=1.0 unaligned=0 fpemu=0 left=0 hung=%d limit=10\n" % (
        name, "@@HANG %s limit=10\n@@WAIT %s   thread 9 (t) state S wchan hrtimer_nanosleep\n" % (name, name)
        if hung else "", name, rc, hung)


class Report(unittest.TestCase):
    def report(self, body, done=True):
        with tempfile.TemporaryDirectory() as run:
            console = os.path.join(run, "console.log")
            with open(console, "w") as f:
                f.write("@@SHELL 1.0\n@@CPU cpus=1 fpu=no\n" + body + ("@@DONE 99.0\n" if done else ""))
            r = subprocess.run([sys.executable, REPORT, console, run, "100"], capture_output=True, text=True)
        return r.returncode, r.stdout.splitlines()[-1], r.stdout

    def test_results(self):
        cases = [
            ("all pass", test_line("a", 0) + test_line("b", 0), True, 0, "2 passed, 0 failed"),
            ("a failure", test_line("a", 0) + test_line("b", 1), True, 1, "1 passed, 1 failed"),
            ("a hang, then a pass", test_line("a", 137, 1) + "@@RETRY a\n" + test_line("a.retry", 0), True,
             0, "1 passed, 0 failed"),
            ("a hang, then a failure", test_line("a", 137, 1) + "@@RETRY a\n" + test_line("a.retry", 1), True,
             1, "0 passed, 1 failed"),
            ("hung twice", test_line("a", 137, 1) + "@@RETRY a\n" + test_line("a.retry", 137, 1), True,
             1, "0 passed, 1 failed"),
            ("the VM ended during a program", test_line("a", 0) + "@@START b limit=10\n", False,
             1, "1 passed, 1 failed"),
        ]
        for what, body, done, status, summary in cases:
            with self.subTest(what):
                rc, last, out = self.report(body, done)
                self.assertEqual((rc, last), (status, "mipsel-vm: " + summary), out)

    def test_a_hang_is_shown_with_its_dump_even_when_the_second_run_passed(self):
        rc, _, out = self.report(test_line("a", 137, 1) + "@@RETRY a\n" + test_line("a.retry", 0))
        self.assertEqual(rc, 0)
        self.assertIn("HUNG, then ok", out)
        self.assertIn("wchan hrtimer_nanosleep", out)
        self.assertIn("mipsel-vm: a hung once", out)


if __name__ == "__main__":
    unittest.main()
