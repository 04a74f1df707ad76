#!/usr/bin/env python3
"""The command line of every developer and simulator program (vela/cli.hpp): --help prints the
usage on standard output with status 0; a command line the program cannot read prints the reason
and the usage on standard error with status 2, before the program does anything.

usage: scripts/tests/cli_test.py --bin BUILD/bin
A cross build's programs run under VELA_TEST_EMULATOR (the command in front of each, e.g.
qemu-mipsel -L SYSROOT), as the other tests run them."""
import os
import subprocess
import sys
import tempfile
import unittest

BIN = None

# Each program with a command line it cannot read.
MISUSE = {
    "hwsim": [],
    "kernelhost": ["--socket"],
    "vsyncwait": ["0"],
    "headend": ["--loss", "5", "--no-such-option"],
    "bootserver": ["serve", "--db", "x.db", "--no-such-option"],
    "tvscreen": ["--interval", "0", "--stream"],
    "inputview": ["--keys"],
    "cts_encrypt": ["00112233445566778899aabbccddeeff", "in"],
    "sapget_sender": ["--file", "x", "stray"],
    "irencode": ["--no-such-option"],
    "irplay": ["--no-such-option"],
    "fbshot": ["--no-such-option"],
    "oxirdump": ["--no-such-option"],
    "emucount": ["5"],
}


class Cli(unittest.TestCase):
    def run_in(self, folder, name, args):
        env = dict(os.environ, VELA_ROOT=folder, VELA_IPC_DIR=folder, HWSIM_STATE="")
        emulator = os.environ.get("VELA_TEST_EMULATOR", "").split()
        return subprocess.run([*emulator, os.path.join(BIN, name), *args], cwd=folder, env=env, capture_output=True,
                              text=True, timeout=30, stdin=subprocess.DEVNULL)

    def test_help_and_misuse(self):
        for name, args in MISUSE.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                r = self.run_in(folder, name, ["--help"])
                self.assertEqual((r.returncode, r.stderr), (0, ""), r.stderr)
                self.assertTrue(r.stdout.lower().startswith("usage: " + name), r.stdout)
                r = self.run_in(folder, name, args)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertIn("usage: " + name, r.stderr.lower())
                self.assertEqual(os.listdir(folder), [], "a misused program made files")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--bin":
        BIN = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    if not BIN:
        sys.exit(__doc__)
    unittest.main()
