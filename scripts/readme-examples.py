#!/usr/bin/env python3
"""Keeps the documents' command blocks true: every code block of a Markdown file of the tree that
holds any of these markers (the root README.md and each component's README.md beside its code)
is marked by the HTML comment on the line before it, either

  <!-- example: NAME -->  the block is scripts/examples/NAME.sh verbatim; the script is run here
  <!-- ci -->             an entry point that .ci/run runs itself (the demo, the test suite, ...)
  <!-- text -->           not a command: a file's or a message's contents
  <!-- path -->           the line that puts a build's programs and scripts/ on PATH, as this
                          runner does

Each example runs in a new empty folder with the build's programs first on PATH, under `sh -e`,
in a session of its own (whatever it leaves running is ended with it), and its standard output
must match scripts/examples/NAME.out line by line, where "*" in an expected line stands for any
text (figures that change from run to run).

  readme-examples.py --bin build/dev/bin [NAME...]   check the documents and run the examples
  readme-examples.py --check                         check the documents only
"""
import argparse
import fnmatch
import os
import re
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "scripts", "examples")
MARK = re.compile(r"^<!-- (example: ([\w.-]+)|ci|text|path) -->$")
PATH_LINE = "export PATH=$PWD/build/release/bin:$PWD/scripts:$PATH"


def blocks(lines):
    """Yields (line number, marker line or None, text) for every indented or fenced block."""
    i = 0
    while i < len(lines):
        line = lines[i]
        start = i
        body = None
        if line.startswith("```"):
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            i += 1
        elif line.startswith("    ") and (i == 0 or lines[i - 1].strip() == ""):
            body = []
            while i < len(lines) and (lines[i].startswith("    ") or
                                      (lines[i].strip() == "" and i + 1 < len(lines)
                                       and lines[i + 1].startswith("    "))):
                body.append(lines[i][4:])
                i += 1
        else:
            i += 1
            continue
        j = start - 1
        while j >= 0 and lines[j].strip() == "":
            j -= 1
        yield start + 1, (lines[j] if j >= 0 else None), "\n".join(body).rstrip("\n")


def documents():
    """The tree's Markdown files (build folders and hidden folders left out) that hold a marker."""
    found = []
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
        for f in sorted(files):
            if f.endswith(".md"):
                path = os.path.join(top, f)
                with open(path) as fh:
                    if any(MARK.match(line) for line in fh.read().split("\n")):
                        found.append(path)
    return found


LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, blanks to -."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lstrip("#").strip().lower())
    return text.replace(" ", "-")


def check_links():
    """Every relative link of every Markdown file names a file of the tree, and its #part a heading."""
    errors = []
    headings: dict[str, set[str]] = {}  # a document's anchors, read once
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
        for f in sorted(files):
            if not f.endswith(".md"):
                continue
            path = os.path.join(top, f)
            with open(path) as fh:
                text = fh.read()
            for target in LINK.findall(text):
                if re.match(r"^[a-z]+:", target):
                    continue
                file_part, _, part = target.partition("#")
                dest = os.path.normpath(os.path.join(top, file_part)) if file_part else path
                where = os.path.relpath(path, ROOT)
                if not os.path.exists(dest):
                    errors.append(f"{where}: link to {target}: no such file")
                elif part and dest.endswith(".md"):
                    if dest not in headings:
                        with open(dest) as fh:
                            headings[dest] = {anchor(l) for l in fh.read().split("\n") if l.startswith("#")}
                    if part not in headings[dest]:
                        errors.append(f"{where}: link to {target}: no such heading")
    return errors


def check_readme():
    errors, shown = [], []
    for path in documents():
        name_of = os.path.relpath(path, ROOT)
        with open(path) as f:
            lines = f.read().split("\n")
        for number, mark, text in blocks(lines):
            m = MARK.match(mark or "")
            if not m:
                errors.append(f"{name_of}:{number}: code block without a marker "
                              "(<!-- example: NAME -->, <!-- ci --> or <!-- text -->) on the line before")
                continue
            if m.group(1) == "path" and text != PATH_LINE:
                errors.append(f"{name_of}:{number}: the PATH block must read: {PATH_LINE}")
            if m.group(2):
                name = m.group(2)
                if name in shown:
                    errors.append(f"{name_of}:{number}: example {name} is shown twice")
                shown.append(name)
                script_path = os.path.join(EXAMPLES, name + ".sh")
                if not os.path.exists(script_path):
                    errors.append(f"{name_of}:{number}: example {name}: no file scripts/examples/{name}.sh")
                    continue
                with open(script_path) as f:
                    script = f.read().rstrip("\n")
                if script != text:
                    errors.append(f"{name_of}:{number}: example {name} differs from scripts/examples/{name}.sh")
    errors += check_links()
    for f in sorted(os.listdir(EXAMPLES)):
        if f.endswith(".sh") and f[:-3] not in shown:
            errors.append(f"scripts/examples/{f} is not shown in any document")
    return errors, shown


def matches(expected, actual):
    if len(expected) != len(actual):
        return False
    return all(e == a or ("*" in e and fnmatch.fnmatchcase(a, e)) for e, a in zip(expected, actual))


def run(name, bindir, timeout):
    env = dict(os.environ)
    env["PATH"] = bindir + os.pathsep + os.path.join(ROOT, "scripts") + os.pathsep + env.get("PATH", "")
    env["VELA_BOX_BUILD"] = os.path.dirname(bindir)  # box.sh runs this build's programs
    for key in ("VELA_ROOT", "VELA_IPC_DIR", "FRAMEBUFFER"):
        env.pop(key, None)
    with open(os.path.join(EXAMPLES, name + ".out")) as f:
        expected = f.read().rstrip("\n").split("\n")
    with tempfile.TemporaryDirectory(prefix=f"vela-example-{name}.") as work:
        p = subprocess.Popen(["sh", "-e", os.path.join(EXAMPLES, name + ".sh")], cwd=work, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        try:
            out, err = p.communicate(timeout=timeout)
            failure = None if p.returncode == 0 else f"exit status {p.returncode}"
        except subprocess.TimeoutExpired:
            failure = f"still running after {timeout} s"
            out, err = "", ""
        finally:
            try:
                os.killpg(p.pid, signal.SIGKILL)  # what the example left running, and only that
            except ProcessLookupError:
                pass
            if p.returncode is None:
                out, err = p.communicate()
        actual = out.rstrip("\n").split("\n")
        if failure is None and not matches(expected, actual):
            failure = "output differs from scripts/examples/" + name + ".out"
        if failure:
            print(f"example {name}: {failure}\n--- output:\n{out}--- errors:\n{err}--- expected:\n"
                  + "\n".join(expected), file=sys.stderr)
            return False
    print(f"example {name}: ok")
    return True


def main():
    ap = argparse.ArgumentParser(description="Checks and runs the README's examples.")
    ap.add_argument("--bin", help="the build's program folder (build/PRESET/bin)")
    ap.add_argument("--check", action="store_true", help="check the README only")
    ap.add_argument("--timeout", type=int, default=120, help="seconds an example may take")
    ap.add_argument("names", nargs="*", help="examples to run (default: all)")
    args = ap.parse_args()
    errors, shown = check_readme()
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    if args.check:
        return 0
    if not args.bin:
        ap.error("--bin is needed to run the examples")
    bindir = os.path.abspath(args.bin)
    ok = all([run(n, bindir, args.timeout) for n in (args.names or shown)])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
