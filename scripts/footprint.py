#!/usr/bin/env python3
"""The box's footprint in flash: what `cmake --install --strip` of a build puts on the box, and the
shared libraries its programs need from the target's system (the sysroot), in bytes.

  scripts/footprint.py [--build DIR] [--sysroot DIR] [--markdown]

Defaults: build/mipsel and build/mipsel-sysroot (the box's own processor). For each program of
the install (every ELF executable): its own size, the shared libraries it loads (the whole
closure of DT_NEEDED, found first in the install's lib/, then in the sysroot's library folders)
and the bytes of program and closure; then the totals: the install, the system libraries any
program needs, and both. A library that cannot be found is named and makes the exit status 1.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIB_DIRS = ("lib/mipsel-linux-gnu", "usr/lib/mipsel-linux-gnu", "lib", "usr/lib",
            "lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu")


def elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def dynamic(path):
    """(type, [NEEDED names]) of an ELF file: type "EXEC"/"DYN" from its header."""
    out = subprocess.run(["readelf", "-h", "-d", "-W", path], capture_output=True, text=True).stdout
    kind, needed = "", []
    for line in out.splitlines():
        words = line.split()
        if line.strip().startswith("Type:") and len(words) > 1:
            kind = words[1]
        elif "(NEEDED)" in line:
            needed.append(line.split("[", 1)[1].split("]", 1)[0])
    interp = "Requesting program interpreter" in subprocess.run(
        ["readelf", "-l", "-W", path], capture_output=True, text=True).stdout
    return kind, needed, interp


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SRC, "build", "mipsel"))
    ap.add_argument("--sysroot", default=os.path.join(SRC, "build", "mipsel-sysroot"))
    ap.add_argument("--markdown", action="store_true", help="the tables as Markdown")
    a = ap.parse_args()
    if not os.path.isdir(a.build):
        sys.exit("footprint: no build in %s" % a.build)
    prefix = tempfile.mkdtemp(prefix="vela-footprint-")
    try:
        r = subprocess.run(["cmake", "--install", a.build, "--prefix", prefix, "--strip"], capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("footprint: cmake --install failed: %s" % r.stderr.strip())
        return report(prefix, a.sysroot, a.markdown)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def report(prefix, sysroot, markdown):
    files = {}
    for folder, _, names in os.walk(prefix):
        for n in names:
            p = os.path.join(folder, n)
            if not os.path.islink(p):
                files[os.path.relpath(p, prefix)] = os.path.getsize(p)
    box_libs = {}
    for rel in files:
        if elf(os.path.join(prefix, rel)) and ".so" in os.path.basename(rel):
            box_libs.setdefault(os.path.basename(rel), rel)

    found, missing, info = {}, set(), {}

    def locate(name):
        """(where, path, bytes) of a library by its DT_NEEDED name."""
        if name in found:
            return found[name]
        where = None
        if name in box_libs:
            where = ("box", os.path.join(prefix, box_libs[name]))
        else:
            for d in LIB_DIRS:
                p = os.path.join(sysroot, d, name)
                if os.path.exists(p):
                    where = ("system", os.path.realpath(p))
                    break
        found[name] = where and (where[0], where[1], os.path.getsize(where[1]))
        return found[name]

    def closure(path):
        seen, order, todo = set(), [], list(deps(path))
        while todo:
            n = todo.pop(0)
            if n in seen:
                continue
            seen.add(n)
            loc = locate(n)
            if not loc:
                missing.add(n)
                continue
            order.append(n)
            todo += deps(loc[1])
        return order

    def deps(path):
        if path not in info:
            info[path] = dynamic(path)
        return info[path][1]

    programs = []
    for rel in sorted(files):
        p = os.path.join(prefix, rel)
        if not elf(p):
            continue
        if p not in info:
            info[p] = dynamic(p)
        kind, _, interp = info[p]
        if kind == "EXEC" or interp:  # executables, position-independent ones included
            libs = closure(p)
            programs.append((rel, files[rel], libs))

    system = {}
    fmt_row = "| %s | %s | %s | %s |" if markdown else "%-34s %10s %4s %12s  %s"
    if markdown:
        print("| program | bytes | shared libraries | with its libraries (bytes) |")
        print("|---|---:|---:|---:|")
    else:
        print("%-34s %10s %4s %12s  %s" % ("program", "bytes", "libs", "with libs", "shared libraries"))
    for rel, size, libs in programs:
        total = size + sum(found[l][2] for l in libs)
        for l in libs:
            if found[l][0] == "system":
                system[found[l][1]] = found[l][2]
        if markdown:
            print(fmt_row % (rel, "{:,}".format(size), len(libs), "{:,}".format(total)))
        else:
            print(fmt_row % (rel, "{:,}".format(size), len(libs), "{:,}".format(total), " ".join(libs)))
    box_total = sum(files.values())
    sys_total = sum(system.values())
    print()
    if markdown:
        print("| | bytes |\n|---|---:|")
        for what, n in (("the installed box (%d files)" % len(files), box_total),
                        ("system libraries its programs need (%d)" % len(system), sys_total),
                        ("in all", box_total + sys_total)):
            print("| %s | %s |" % (what, "{:,}".format(n)))
    else:
        print("the installed box: %s bytes in %d files" % ("{:,}".format(box_total), len(files)))
        print("system libraries its programs need: %s bytes in %d files: %s"
              % ("{:,}".format(sys_total), len(system), " ".join(sorted(os.path.basename(p) for p in system))))
        print("in all: %s bytes" % "{:,}".format(box_total + sys_total))
    if missing:
        print("footprint: libraries not found: %s" % " ".join(sorted(missing)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
