#!/usr/bin/env python3
"""The conventions check (scripts/conventions.py) on a small made-up tree: what it flags (EINTR
handled by hand, direct time calls in product folders, developer programs off vela/cli.hpp),
what it leaves alone (the helpers themselves, marked cases, simulators, tests, comments and
strings), and the tree itself passing."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(SCRIPTS, "conventions.py")

TREE = {
    # The helpers may retry and read the clock.
    "include/vela/io.hpp": "inline int r() { int n; do n = f(); while (n < 0 && errno == EINTR); return n; }\n",
    "platform/clock.cpp": "void s() { while (::nanosleep(&t, &t) != 0 && errno == EINTR) {} clock_gettime(0, &t); }\n",
    "platform/good.cpp": textwrap.dedent("""\
        // Never sleep(1) or poll(...) here; EINTR == is only words in a comment.
        const char *why = "poll(fd) and sleep(2) in a string";
        int a = vela::io::retry([&] { return ::read(fd, b, n); });
        int b = vela::clock().poll(&p, 1, 10);
        int c = clock.poll(&p, 1, 10);
        void Loop::select_next();
        // eintr: a signal ends the wait; the caller looks at it.
        if (r < 0 && errno != EINTR) report();
        if (errno == EINTR) return;  // eintr: the main loop handles the signal
        """),
    "platform/bad.cpp": textwrap.dedent("""\
        void f() {
          while (n < 0 && errno == EINTR) n = read(fd, b, k);
          ::sleep(1);
          auto t = std::chrono::steady_clock::now();
          int r = poll(&p, 1, 100);
          std::this_thread::sleep_for(10ms);
          time_t now = time(nullptr);
          usleep(5);
        }
        """),
    # Simulators, tests and the host's kernel stand-in may read the time; EINTR is still flagged.
    "sim/hw/model.cpp": "void g() { ::sleep(1); if (EINTR == errno) again(); }\n",
    "remote/tests/t_test.cpp": "void h() { usleep(10); }\n",
    "kernel/layer/sched.cpp": "long j() { clock_gettime(CLOCK_MONOTONIC, &ts); return poll(&p, 1, 0); }\n",
    "sim/tools/CMakeLists.txt": textwrap.dedent("""\
        # vela_program(commented SOURCES c.cpp NOINSTALL)
        vela_program(good SOURCES good.cpp NOINSTALL)
        vela_program(plain SOURCES
                     plain.cpp LIBS x NOINSTALL)
        vela_program(boxprog SOURCES boxprog.cpp LIBS x)
        vela_program(helper SOURCES tests/helper.cpp NOINSTALL)
        """),
    "sim/tools/good.cpp": '#include "vela/cli.hpp"\nint main() {}\n',
    "sim/tools/plain.cpp": "int main(int argc, char **argv) { return argc > 1; }\n",
    "sim/tools/boxprog.cpp": "int main() {}\n",
    "sim/tools/tests/helper.cpp": "int main() {}\n",
}

EXPECTED = [
    "platform/bad.cpp:2: eintr",
    "platform/bad.cpp:3: time",
    "platform/bad.cpp:4: time",
    "platform/bad.cpp:5: time",
    "platform/bad.cpp:6: time",
    "platform/bad.cpp:7: time",
    "platform/bad.cpp:8: time",
    "sim/hw/model.cpp:1: eintr",
    "sim/tools/CMakeLists.txt:3: cli",
]


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=120)


class Conventions(unittest.TestCase):
    def make(self, root, files):
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def test_flags_exactly_the_breaches(self):
        with tempfile.TemporaryDirectory() as root:
            self.make(root, TREE)
            r = run(root)
            found = [": ".join(l.split(": ")[:2]) for l in r.stdout.splitlines() if not l.startswith("conventions:")]
            self.assertEqual(sorted(found), EXPECTED, r.stdout)
            self.assertEqual(r.returncode, 1)
            self.assertIn("conventions: %d findings" % len(EXPECTED), r.stdout)

    def test_a_clean_tree_passes(self):
        clean = {k: v for k, v in TREE.items() if k not in ("platform/bad.cpp", "sim/hw/model.cpp")}
        clean["sim/tools/plain.cpp"] = '#include "vela/cli.hpp"\n' + clean["sim/tools/plain.cpp"]
        with tempfile.TemporaryDirectory() as root:
            self.make(root, clean)
            r = run(root)
            self.assertEqual((r.returncode, r.stdout), (0, "conventions: 0 findings\n"))

    def test_the_tree_itself_passes(self):
        r = run(os.path.dirname(SCRIPTS))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
