#!/usr/bin/env python3
"""The check for cycles between units (scripts/unit-cycles.py) on a tiny target compiled here:
two units that call each other are a cycle, a chain is not, and two units that include each
other's same-named header are a cycle unless only symbols are asked for."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "unit-cycles.py")
TARGET = "lib/CMakeFiles/liba.dir"


def build(root, units):
    """Compiles units {name: source} into one target of a made-up build folder with its
    compile_commands.json, as CMake lays them out."""
    src, obj = os.path.join(root, "src"), os.path.join(root, "build", TARGET)
    os.makedirs(src)
    os.makedirs(obj)
    commands = []
    for name, text in units.items():
        path = os.path.join(src, name)
        with open(path, "w") as f:
            f.write(text)
        if not name.endswith(".cpp"):
            continue
        out = os.path.join(obj, name + ".o")
        cmd = ["c++", "-std=c++20", "-c", "-I", src, "-o", out, path]
        subprocess.run(cmd, check=True, timeout=120)
        commands.append({"directory": os.path.join(root, "build"), "command": " ".join(cmd), "file": path})
    with open(os.path.join(root, "build", "compile_commands.json"), "w") as f:
        json.dump(commands, f)
    return os.path.join(root, "build")


def check(*args):
    r = subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout


class UnitCycles(unittest.TestCase):
    def test_symbol_graphs(self):
        cases = [
            ("calls each other", {"a.cpp": "int b(); int a() { return b(); }\n",
                                  "b.cpp": "int a(); int b() { return 1; } int c() { return a(); }\n",
                                  "c.cpp": "int a(); int d() { return a(); }\n"}, 1, "cycle: a <-> b"),
            ("a chain", {"a.cpp": "int b(); int a() { return b(); }\n",
                         "b.cpp": "int c(); int b() { return c(); }\n",
                         "c.cpp": "int c() { return 1; }\n"}, 0, "3 units, 2 edges, 0 cycles"),
        ]
        for what, units, status, says in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                b = build(root, units)
                code, out = check(b, TARGET)
                self.assertEqual(code, status, out)
                self.assertIn(says, out)
                code, out = check("--all", b)
                self.assertEqual(code, status, out)
                self.assertIn("1 targets of several units, 3 units, %d cycles" % status, out)

    def test_include_edges(self):
        units = {"a.hpp": "int a();\n", "b.hpp": "int b();\n",
                 "a.cpp": '#include "b.hpp"\nint a() { return 1; }\n',
                 "b.cpp": '#include "a.hpp"\nint b() { return 2; }\n'}
        with tempfile.TemporaryDirectory() as root:
            b = build(root, units)
            code, out = check(b, TARGET)
            self.assertEqual(code, 1, out)
            self.assertIn('a -> b   (#include "b.hpp")', out)
            code, out = check("--symbols-only", b, TARGET)
            self.assertEqual((code, out.splitlines()[-1]), (0, "2 units, 0 edges, 0 cycles"), out)


if __name__ == "__main__":
    unittest.main()
