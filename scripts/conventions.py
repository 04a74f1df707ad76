#!/usr/bin/env python3
"""The tree's own conventions, checked from its sources (no build needed):

eintr   A comparison with EINTR (a call retried by hand, or a loop of one's own around read,
        write or poll) outside the shared helpers include/vela/io.hpp and the clock. Use
        vela::io (retry, read_full, read_upto, read_to_end, write_full, pwrite_full, send_full,
        poll_until) instead. Where a signal must be acted on (a wait that a signal ends, a
        pending signal looked at before going on), say so in a comment that starts with
        "eintr:" on the line or the line before.
time    A direct time call (a clock's now(), sleep, usleep, nanosleep, clock_gettime,
        gettimeofday, time(), sleep_for, poll, select) in a product folder: every folder but sim/,
        tests/, bench/, scripts/, a component's tests/ and fuzz/, and kernel/layer/ (the
        development host's stand-in for the box's kernel). Product code goes through
        vela::clock() (include/vela/clock.hpp), which a test replaces.
cli     A developer or simulator program (vela_program(... NOINSTALL), its sources outside tests/
        and fuzz/) that does not read its command line with include/vela/cli.hpp.

usage: scripts/conventions.py [ROOT]     (default: this tree)
Prints one line per finding ("path:line: rule: what") and a summary; exits 1 on a finding.
"""
import os
import re
import sys

SOURCE = (".c", ".cc", ".cpp", ".h", ".hpp")
SKIP_DIRS = {".git", "build", "__pycache__", "node_modules"}

# Where retrying and waiting are implemented, once for everyone.
EINTR_HOMES = {"include/vela/io.hpp", "include/vela/clock.hpp", "platform/clock.cpp"}
# Where the time is read for everyone: the clock seam itself.
TIME_HOMES = {"include/vela/clock.hpp", "platform/clock.cpp"}
# Programs that are not run with a command line of their own.
CLI_EXEMPT = {
    "statuscgi": "a CGI program: its input is the request, not a command line",
}

EINTR_USE = re.compile(r"[=!]=\s*EINTR\b|\bEINTR\s*[=!]=")
TIME_CALLS = re.compile(
    r"\b(?:steady_clock|system_clock|high_resolution_clock)::now\b"
    r"|\bsleep_(?:for|until)\s*\("
    r"|(?:^|[^\w.>:])(?:::|std::)?(?:sleep|usleep|nanosleep|clock_nanosleep|clock_gettime|gettimeofday"
    r"|poll|ppoll|select|pselect)\s*\("
    r"|(?:^|[^\w.>:])(?:::|std::)?time\s*\(\s*(?:nullptr|NULL|0)?\s*\)"
)


def split_code(text):
    """Each line of a C or C++ source as (code, comment): string and character literals blanked
    in the code, comments gathered apart."""
    out, code, comment = [], [], []
    i, n, state = 0, len(text), "code"
    while i < n:
        c = text[i]
        if c == "\n":
            out.append(("".join(code), "".join(comment)))
            code, comment = [], []
            if state == "line":
                state = "code"
            i += 1
            continue
        if state == "code":
            if text.startswith("//", i):
                state = "line"
                i += 2
                continue
            if text.startswith("/*", i):
                state = "block"
                i += 2
                continue
            if c in "\"'":
                # A raw string is rare here; an ordinary literal ends at its unescaped quote.
                quote, j = c, i + 1
                while j < n and text[j] != quote and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                code.append(quote + " " * max(0, min(j, n) - i - 1) + quote)
                i = j + 1
                continue
            code.append(c)
        elif state == "line":
            comment.append(c)
        elif state == "block":
            if text.startswith("*/", i):
                state = "code"
                i += 2
                continue
            comment.append(c)
        i += 1
    out.append(("".join(code), "".join(comment)))
    return out


def product(rel):
    parts = rel.split("/")
    if parts[0] in ("sim", "tests", "bench", "scripts"):
        return False
    if "tests" in parts[:-1] or "fuzz" in parts[:-1]:
        return False
    return not rel.startswith("kernel/layer/")


def sources(root):
    for d, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs if x not in SKIP_DIRS and not x.startswith("build"))
        for f in sorted(files):
            if f.endswith(SOURCE):
                path = os.path.join(d, f)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def check_sources(root):
    findings = []
    for rel, path in sources(root):
        with open(path, errors="replace") as f:
            lines = split_code(f.read())
        for no, (code, comment) in enumerate(lines, 1):
            if rel not in EINTR_HOMES and EINTR_USE.search(code):
                before = lines[no - 2][1] if no > 1 else ""
                if "eintr:" not in comment and "eintr:" not in before:
                    findings.append(f"{rel}:{no}: eintr: EINTR handled by hand: use vela::io or "
                                    "say why with an \"eintr:\" comment")
            if rel not in TIME_HOMES and product(rel):
                m = TIME_CALLS.search(code)
                if m:
                    call = m.group(0).strip(" (\t").lstrip("^")
                    findings.append(f"{rel}:{no}: time: direct time call \"{call}\": use vela::clock()")
    return findings


def cmake_programs(root):
    """(file, line, name, [source paths], noinstall) of every vela_program call."""
    for d, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs if x not in SKIP_DIRS and not x.startswith("build"))
        for f in sorted(files):
            if f != "CMakeLists.txt" and not f.endswith(".cmake"):
                continue
            path = os.path.join(d, f)
            with open(path, errors="replace") as fh:
                text = re.sub(r"#[^\n]*", "", fh.read())
            for m in re.finditer(r"\bvela_program\s*\(([^)]*)\)", text):
                words = m.group(1).split()
                if not words or words[0].startswith("$"):
                    continue
                srcs, taking = [], False
                for w in words[1:]:
                    if w in ("SOURCES", "LIBS", "NOINSTALL"):
                        taking = w == "SOURCES"
                    elif taking:
                        w = w.replace("${CMAKE_CURRENT_LIST_DIR}", d).replace("${CMAKE_CURRENT_SOURCE_DIR}", d)
                        srcs.append(w if os.path.isabs(w) else os.path.join(d, w))
                line = text.count("\n", 0, m.start()) + 1
                yield os.path.relpath(path, root), line, words[0], srcs, "NOINSTALL" in words


def check_programs(root):
    findings = []
    for cmake, line, name, srcs, noinstall in cmake_programs(root):
        if not noinstall or name in CLI_EXEMPT:
            continue
        rels = [os.path.relpath(s, root).replace(os.sep, "/") for s in srcs]
        if any("/tests/" in "/" + r or "/fuzz/" in "/" + r for r in rels):
            continue  # a test's or fuzzer's helper, run only by its test
        uses = False
        for s in srcs:
            if os.path.exists(s):
                with open(s, errors="replace") as f:
                    if re.search(r'#include\s+"vela/cli\.hpp"', f.read()):
                        uses = True
        if not uses:
            findings.append(f"{cmake}:{line}: cli: program {name} does not read its command line with "
                            "vela/cli.hpp (--help on standard output with 0, misuse with 2)")
    return findings


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__, end="")
        return 0 if len(argv) == 2 else 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not os.path.isdir(root):
        print(f"conventions.py: {root}: not a folder", file=sys.stderr)
        return 2
    findings = check_sources(root) + check_programs(root)
    for f in findings:
        print(f)
    print(f"conventions: {len(findings)} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
