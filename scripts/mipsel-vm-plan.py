#!/usr/bin/env python3
"""Writes the test list that the MIPS VM's init runs (tests.sh, calls of its vm_test function).

Usage: mipsel-vm-plan.py [--vm-seconds N] [--programs FILE] BUILD_DIR PRESETS_JSON OUT_SH [REGEX]

Without REGEX, the VM takes the share of the mipsel suite that user-mode emulation cannot run:
the programs the mipsel test preset excludes (its label and name filters) and those of VM_ALSO,
in full, and the death tests of every other program (user-mode emulation runs those programs with
"-*DeathTest.*").
With REGEX (a ctest name regex), every matching program runs in full.
FILE, when given, gets the path of each program that runs and of the helper programs beside them,
one a line (the guest runs them from a copy of its own: scripts/mipsel-vm-image.py).
Programs driven from the host (a Python script, not a target program) cannot run in the guest:
they are listed on standard output as "host NAME" and left out.

Time: N is the host's bound of the whole VM run (VELA_VM_TIMEOUT, default 3600). The programs
share its budget, N less RESERVE seconds for the boot, a hang's dump and the power-off: each
program's limit is its ctest TIMEOUT, but at most a third of the budget (half of it for two
programs, all of it for one), so that one program that hangs costs at most that and leaves the
others their time. The guest's init kills a program at its limit (after dumping what its threads
and children wait on), and cuts a limit to what is left of the budget, so that the VM always
reaches its end and reports inside the host's bound.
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
# timing, the test support's reaping of a killed program (which needs ptrace).
VM_ALSO = ("descriptor_tools_tests", "hwsim_tests", "support_tests")

# Programs that drive the host's own tools: under the hardware simulation's preload (Debian's
# dynamically linked i2c-tools, mtd-utils, fbset: the guest has only busybox's static ones, which
# no preload reaches), or as a server (the head-end faults' unicast entries are served by the
# host's /usr/sbin/lighttpd, which the guest does not have).
HOST_ONLY = ("hwtools_tests", "headend_fault_tests")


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


# Seconds of the VM's bound kept for the boot (1.5 s to a shell), a hang's dump, the power-off,
# and the host's start of the emulator before the guest's clock runs.
RESERVE = 60


def main():
    args = sys.argv[1:]
    vm_seconds = 3600
    programs_out = None
    while args[:1] in (["--vm-seconds"], ["--programs"]):
        if args[0] == "--vm-seconds":
            vm_seconds = int(args[1])
        else:
            programs_out = args[1]
        args = args[2:]
    build, presets, out = args[:3]
    regex = args[3] if len(args) > 3 else None
    budget = max(vm_seconds - RESERVE, 1)
    data = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                     check=True, capture_output=True, text=True).stdout)
    label_re, name_re = mipsel_preset_filter(presets)
    planned = []
    test_programs = set()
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
        test_programs.add(program)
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
        planned.append((mode, name, timeout, [wd] + env + cmd, program))
    share = budget // max(1, min(len(planned), 3))
    lines = [f"vm_budget {budget}"]
    for mode, name, timeout, words, _ in planned:
        limit = min(timeout, share)
        lines.append(" ".join(shlex.quote(w) for w in ["vm_test", name, str(limit)] + words))
        print(f"{mode} {name} (limit {limit} s)")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    if programs_out:
        # The planned programs, and the helpers beside them that tests start (target programs
        # of their folders that are no test program of their own, such as a watched daemon).
        programs = {p[4] for p in planned}
        for folder in {os.path.dirname(p) for p in programs}:
            for entry in os.listdir(folder):
                path = os.path.join(folder, entry)
                if path not in test_programs and os.path.isfile(path) and is_target_program(path):
                    programs.add(path)
        with open(programs_out, "w", encoding="utf-8") as f:
            f.write("".join(sorted(p + "\n" for p in programs)))


if __name__ == "__main__":
    main()
