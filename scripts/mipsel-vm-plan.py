#!/usr/bin/env python3
"""Writes the test list that the MIPS VM's init runs (tests.sh, calls of its vm_test function).

Usage: mipsel-vm-plan.py BUILD_DIR PRESETS_JSON OUT_SH [REGEX]

Without REGEX, the VM takes the share of the mipsel suite that user-mode emulation cannot run:
the programs the mipsel test preset excludes (its label and name filters) and those of VM_ALSO,
in full, and the death tests of every other program (user-mode emulation runs those programs with
"-*DeathTest.*").
With REGEX (a ctest name regex), every matching program runs in full.
Programs driven from the host (a Python script, not a target program) cannot run in the guest:
they are listed on standard output as "host NAME" and left out.
"""
import json
import os
import re
import shlex
import subprocess
import sys


# Cases the VM leaves out of a program it runs, with the reason (the README's Hardening section).
VM_LEFT_OUT = {
    # The test holds the 50 MB file and its copy, the sender maps its own and the guest's tmpfs
    # holds the received one: more than the guest's 256 MB, so the kernel's OOM killer ends it.
    "download_tests": "DownloadTest.FiftyMegabytesUnderTenPercentLoss",
}


# Programs user-mode emulation runs with a part skipped or through the emulator's words, which
# the VM also runs in full: the descriptor tools started through the shell, the launcher's FIFO
# timing.
VM_ALSO = ("descriptor_tools_tests", "hwsim_tests")

# Programs that drive the host's own tools under the hardware simulation's preload (Debian's
# dynamically linked i2c-tools, mtd-utils, fbset): the guest has only busybox's static ones,
# which no preload reaches.
HOST_ONLY = ("hwtools_tests",)


def mipsel_preset_filter(presets_path):
    with open(presets_path, encoding="utf-8") as f:
        presets = json.load(f)
    for p in presets["testPresets"]:
        if p["name"] == "mipsel":
            ex = p.get("filter", {}).get("exclude", {})
            return ex.get("label", "^$"), ex.get("name", "^$")
    raise SystemExit("no mipsel test preset in " + presets_path)


def is_target_program(path):
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return False
    # ELF, 32-bit, little-endian, machine MIPS (8)
    return head[:4] == b"\x7fELF" and head[4] == 1 and head[5] == 1 and head[18] == 8


def has_death_tests(path):
    # A death test's suite is named "...DeathTest", and GoogleTest keeps the name as a string.
    with open(path, "rb") as f:
        return re.search(rb"[A-Za-z0-9_]DeathTest\x00", f.read()) is not None


def main():
    build, presets, out = sys.argv[1:4]
    regex = sys.argv[4] if len(sys.argv) > 4 else None
    data = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                     check=True, capture_output=True, text=True).stdout)
    label_re, name_re = mipsel_preset_filter(presets)
    lines = []
    for t in data["tests"]:
        name = t["name"]
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        labels = props.get("LABELS", [])
        cmd = list(t["command"])
        # ctest puts the user-mode emulator in front of a target program: the guest runs it bare.
        if os.path.basename(cmd[0]).startswith("qemu-mipsel") and "-L" in cmd[:3]:
            cmd = cmd[3:]
        # A program run through a wrapper script (netns-run.sh) is the wrapper's last argument.
        program = cmd[-1] if cmd[0].endswith(".sh") else cmd[0]
        if regex is not None:
            if not re.search(regex, name):
                continue
            mode = "full"
        elif (any(re.search(label_re, l) for l in labels) or re.search(name_re, name)
              or name in VM_ALSO):
            mode = "full"
        elif is_target_program(program) and has_death_tests(program):
            mode = "death"
        else:
            continue
        if not is_target_program(program) or name in HOST_ONLY:
            print("host", name)
            continue
        env = []
        for e in props.get("ENVIRONMENT", []):
            key = e.split("=", 1)[0]
            # No emulator in the guest, and no host tool chain.
            if key in ("VELA_TEST_EMULATOR", "VELA_NM"):
                continue
            env.append(e)
        if mode == "full" and name in VM_LEFT_OUT:
            env.append("GTEST_FILTER=-" + VM_LEFT_OUT[name])
        if mode == "death":
            env.append("GTEST_FILTER=*DeathTest.*")
            name += ":death"
        timeout = int(float(props.get("TIMEOUT", 1500)))
        wd = props.get("WORKING_DIRECTORY", build)
        words = ["vm_test", name, str(timeout), wd] + env + cmd
        lines.append(" ".join(shlex.quote(w) for w in words))
        print(mode, name)
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
