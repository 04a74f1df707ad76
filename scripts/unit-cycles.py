#!/usr/bin/env python3
"""Dependency cycles between the units of one library.

A unit is one object file of the library's target. Unit A depends on unit B when A references a
symbol that B defines (nm of the objects, so inline and template code that is only included
counts for the unit that emits it) or when A's source includes the header of the same name as
B's source. Prints each edge and every strongly connected group of more than one unit; exits 1
when there is such a group.

usage: scripts/unit-cycles.py [--symbols-only] BUILD_DIR TARGET_DIR
  e.g. scripts/unit-cycles.py build/dev bootclient/CMakeFiles/libvbc.dir
       scripts/unit-cycles.py --all BUILD_DIR
--symbols-only leaves out the #include edges (the link-level graph alone).
--all checks every target of the build made from more than one unit (libraries, programs, tests),
      printing only the cycles and a summary line; sources are found through the build's
      compile_commands.json.
"""
import json
import os
import re
import subprocess
import sys


def tarjan(edges):
    index, low, stack, on, sccs, n = {}, {}, [], set(), [], [0]

    def visit(u):
        index[u] = low[u] = n[0]
        n[0] += 1
        stack.append(u)
        on.add(u)
        for v in edges[u]:
            if v not in index:
                visit(v)
                low[u] = min(low[u], low[v])
            elif v in on:
                low[u] = min(low[u], index[v])
        if low[u] == index[u]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == u:
                    break
            if len(group) > 1:
                sccs.append(sorted(group))

    sys.setrecursionlimit(10000)
    for u in sorted(edges):
        if u not in index:
            visit(u)
    return sccs


def target_graph(objs, sources, symbols_only):
    """Edges between the units (object files) of one target; sources maps object -> source."""
    stem = lambda o: re.sub(r"\.(cpp|cc|c)\.o$", "", os.path.basename(o))
    unit = {o: stem(o) for o in objs}
    # Units of the same name in one target (main.cpp of two folders) keep their folder.
    names = [unit[o] for o in objs]
    for o in objs:
        if names.count(unit[o]) > 1:
            unit[o] = os.path.relpath(re.sub(r"\.(cpp|cc|c)\.o$", "", o), os.path.dirname(os.path.dirname(o)))
    out = subprocess.run(["nm", "--format=posix", "-A", *objs], capture_output=True, text=True,
                         check=True).stdout
    defined = {unit[o]: set() for o in objs}
    undefined = {unit[o]: set() for o in objs}
    for line in out.splitlines():
        # "file.o: symbol type [value size]"
        head, _, rest = line.partition(": ")
        parts = rest.split()
        if len(parts) < 2 or head not in unit:
            continue
        sym, kind = parts[0], parts[1]
        if kind == "U":
            undefined[unit[head]].add(sym)
        elif kind in "TDBRG":
            defined[unit[head]].add(sym)
    # A replacement of the global operator new or delete (a test's allocation watch) is used by
    # every unit that allocates: not a dependency between units.
    replaceable = re.compile(r"^_Z(nw|na|dl|da)")
    owner = {}
    for u, syms in defined.items():
        for s_ in syms:
            if replaceable.match(s_):
                continue
            owner.setdefault(s_, u)
    edges = {u: set() for u in defined}
    why = {}
    for u, syms in undefined.items():
        for s_ in syms:
            v = owner.get(s_)
            if v and v != u:
                edges[u].add(v)
                why.setdefault((u, v), s_)
    if not symbols_only:
        by_stem = {}
        for o in objs:
            by_stem.setdefault(stem(o), unit[o])
        for o in objs:
            src = sources.get(o)
            if not src or not os.path.exists(src):
                continue
            with open(src, errors="replace") as f:
                for inc in re.findall(r'#include "([^"]+)"', f.read()):
                    v = by_stem.get(os.path.splitext(os.path.basename(inc))[0])
                    if v and v != unit[o]:
                        edges[unit[o]].add(v)
                        why.setdefault((unit[o], v), "#include \"" + inc + "\"")
    return edges, why


def compiled_sources(build):
    """Object file -> its source, from the build's compile_commands.json (objects built only)."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    sources = {}
    for c in commands:
        m = re.search(r"-o (\S+\.o)\b", c.get("command", ""))
        if m:
            obj = os.path.normpath(os.path.join(c["directory"], m.group(1)))
            if os.path.exists(obj):
                sources[obj] = c["file"]
    return sources


def check_all(build, symbols_only):
    sources, targets = compiled_sources(build), {}
    for obj in sources:
        targets.setdefault(os.path.dirname(obj[: obj.index(".dir/") + 4]) + "/" +
                           obj[: obj.index(".dir/")].rsplit("/", 1)[1], []).append(obj)
    checked, units, cycles = 0, 0, 0
    for target in sorted(targets):
        objs = sorted(targets[target])
        if len(objs) < 2:
            continue
        edges, why = target_graph(objs, sources, symbols_only)
        checked += 1
        units += len(edges)
        for g in tarjan(edges):
            cycles += 1
            name = os.path.relpath(target, build)
            print(f"cycle in {name}: " + " <-> ".join(g))
            for u in g:
                for v in sorted(edges[u] & set(g)):
                    print(f"    {u} -> {v}   ({why[(u, v)]})")
    print(f"{checked} targets of several units, {units} units, {cycles} cycles")
    return 1 if cycles else 0


def main():
    if "--all" in sys.argv:
        symbols_only = "--symbols-only" in sys.argv
        args = [a for a in sys.argv[1:] if a not in ("--all", "--symbols-only")]
        if len(args) != 1:
            sys.exit(__doc__)
        return check_all(args[0], symbols_only)
    symbols_only = "--symbols-only" in sys.argv
    if symbols_only:
        sys.argv.remove("--symbols-only")
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, tdir = sys.argv[1], os.path.join(sys.argv[1], sys.argv[2])
    objs = []
    for root, _, files in os.walk(tdir):
        objs += [os.path.normpath(os.path.join(root, f)) for f in files if f.endswith(".o")]
    if not objs:
        sys.exit(f"no object files under {tdir}")
    edges, why = target_graph(sorted(objs), compiled_sources(build), symbols_only)
    for u in sorted(edges):
        for v in sorted(edges[u]):
            print(f"{u} -> {v}   ({why[(u, v)]})")
    sccs = tarjan(edges)
    for g in sccs:
        print("cycle: " + " <-> ".join(g))
    print(f"{len(edges)} units, {sum(len(e) for e in edges.values())} edges, {len(sccs)} cycles")
    return 1 if sccs else 0


if __name__ == "__main__":
    sys.exit(main())
