#!/usr/bin/env python3
"""Lays out what the MIPS VM's guest executes as a copy of its own, for the initramfs.

Usage: mipsel-vm-image.py STRIP IMAGE_DIR BUILD_DIR SYSROOT PROGRAMS_FILE

The guest does not execute from the 9p share: under many programs started at once, a read of a
program or a library over 9p (an execve, or a page fault of its text through the kernel's netfs
read path into the 9p client's zero-copy read) now and then never completes, and the program
stalls for good. So every program and library the tests execute is copied into IMAGE_DIR at the
absolute path it has on the host (IMAGE_DIR/<path>), and IMAGE_DIR/binds lists the paths the
guest's init mounts the copies over (bind mounts on the shared tree), so that every path, RPATH
and VELA_BIN_DIR holds unchanged:

- the build's bin/ and lib/ folders, whole but for static libraries (programs, the box's
  libraries, plugins, kernel-module objects);
- the sysroot's lib/ and usr/lib/<triplet>/: their shared objects (and symbolic links) only,
  without headers, static libraries, build files or gconv's character-set modules;
- each program of PROGRAMS_FILE (the test programs the plan runs and the helpers beside them, a
  path a line), as one file.

Executables and shared objects are copied without their debug information (STRIP --strip-debug;
symbol tables stay), which makes the copy about a tenth of the build's size: it lives in the
guest's memory.
"""
import os
import shutil
import subprocess
import sys


def elf_type(path):
    """ET_EXEC (2) or ET_DYN (3) for a little-endian ELF file, else 0 (or not ELF: 0)."""
    try:
        with open(path, "rb") as f:
            head = f.read(18)
    except OSError:
        return 0
    if len(head) < 18 or head[:4] != b"\x7fELF":
        return 0
    return head[16] | (head[17] << 8)


class Image:
    def __init__(self, strip, out):
        self.strip, self.out, self.binds = strip, out, []

    def dest(self, path):
        return os.path.join(self.out, path.lstrip("/"))

    def copy(self, src, only_shared=False):
        """One file or symbolic link; False when left out."""
        dst = self.dest(src)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
            return True
        kind = elf_type(src)
        if kind in (2, 3):
            subprocess.run([self.strip, "--strip-debug", "-o", dst, src], check=True)
            shutil.copymode(src, dst)
            return True
        if only_shared or src.endswith(".a"):
            return False
        shutil.copy2(src, dst)
        return True

    def tree(self, top, only_shared=False, skip_dirs=()):
        if not os.path.isdir(top):
            return
        os.makedirs(self.dest(top), exist_ok=True)
        for base, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if d not in skip_dirs]
            for name in files + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
                self.copy(os.path.join(base, name), only_shared)
        self.binds.append(top)

    def file(self, path):
        if self.copy(path):
            self.binds.append(path)


def main():
    strip, out, build, sysroot, programs_file = sys.argv[1:6]
    with open(programs_file, encoding="utf-8") as f:
        programs = [line.strip() for line in f if line.strip()]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    image = Image(strip, out)
    build, sysroot = os.path.abspath(build), os.path.abspath(sysroot)
    image.tree(os.path.join(build, "bin"))
    image.tree(os.path.join(build, "lib"))
    image.tree(os.path.join(sysroot, "lib"), only_shared=True)
    for d in sorted(os.listdir(os.path.join(sysroot, "usr", "lib"))):
        path = os.path.join(sysroot, "usr", "lib", d)
        if os.path.isdir(path) and not os.path.islink(path) and "-linux-" in d:
            image.tree(path, only_shared=True, skip_dirs=("gconv", "cmake", "pkgconfig"))
    for p in map(os.path.abspath, programs):
        if not any(p.startswith(b + "/") for b in image.binds) and p not in image.binds:
            image.file(p)
    with open(os.path.join(out, "binds"), "w", encoding="utf-8") as f:
        f.write("".join(p + "\n" for p in image.binds))
    size = sum(os.path.getsize(os.path.join(b, n)) for b, _, names in os.walk(out) for n in names
               if not os.path.islink(os.path.join(b, n)))
    print(f"{len(image.binds)} places, {size // 1024} KiB")


if __name__ == "__main__":
    main()
