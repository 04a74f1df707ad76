#!/usr/bin/env python3
"""Dependency cycles between the units of one library.

A unit is one object file of the library's target. Unit A depends on unit B when A references a
symbol that B defines (nm of the objects, so inline and template code that is only included
counts for the unit that emits it) or when A's source includes the header of the same name as
B's source. Prints each edge and every strongly connected group of more than one unit; exits 1
when there is such a group.

usage: scripts/unit-cycles.py [--symbols-only] BUILD_DIR TARGET_DIR
  e.g. scripts/unit-cycles.py build/dev bootclient/CMakeFiles/libvbc.dir
--symbols-only leaves out the #include edges (the link-level graph alone).
"""
import os
import re
import subprocess
import sys


def nm(obj, *flags):
    out = subprocess.run(["nm", "--format=posix", *flags, obj], capture_output=True, text=True,
                         check=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def main():
    symbols_only = "--symbols-only" in sys.argv
    if symbols_only:
        sys.argv.remove("--symbols-only")
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, tdir = sys.argv[1], os.path.join(sys.argv[1], sys.argv[2])
    objs = []
    for root, _, files in os.walk(tdir):
        objs += [os.path.join(root, f) for f in files if f.endswith(".o")]
    if not objs:
        sys.exit(f"no object files under {tdir}")
    unit = lambda o: os.path.basename(o)[: -len(".cpp.o")] if o.endswith(".cpp.o") else os.path.basename(o)
    defined, undefined = {}, {}
    for o in objs:
        u = unit(o)
        # Weak definitions (inline functions, templates) are emitted by every user: not an edge.
        out = subprocess.run(["nm", "--format=posix", "--defined-only", o], capture_output=True,
                             text=True, check=True).stdout
        defined[u] = {l.split()[0] for l in out.splitlines() if l.split()[1] in "TDBRG"}
        undefined[u] = nm(o, "--undefined-only")
    owner = {}
    for u, syms in defined.items():
        for s in syms:
            owner.setdefault(s, u)
    edges = {u: set() for u in defined}
    why = {}
    for u, syms in undefined.items():
        for s in syms:
            v = owner.get(s)
            if v and v != u:
                edges[u].add(v)
                why.setdefault((u, v), s)
    # Includes: "x.h"/"x.hpp" included by a unit's source means a dependency on unit x.
    src_root = None
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                src_root = line.split("=", 1)[1].strip()
    if src_root and not symbols_only:
        sources = {}
        for root, _, files in os.walk(os.path.join(src_root, os.path.dirname(os.path.dirname(sys.argv[2])))):
            if "/build" in root or "/tests" in root:
                continue
            for f in files:
                if f.endswith(".cpp") and f[:-4] in edges:
                    sources[f[:-4]] = os.path.join(root, f)
        for u, path in sources.items():
            with open(path) as f:
                for inc in re.findall(r'#include "([^"]+)"', f.read()):
                    v = os.path.splitext(os.path.basename(inc))[0]
                    if v in edges and v != u:
                        edges[u].add(v)
                        why.setdefault((u, v), "#include \"" + inc + "\"")
    for u in sorted(edges):
        for v in sorted(edges[u]):
            print(f"{u} -> {v}   ({why[(u, v)]})")
    # Tarjan's strongly connected components.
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
    for g in sccs:
        print("cycle: " + " <-> ".join(g))
    print(f"{len(edges)} units, {sum(len(e) for e in edges.values())} edges, {len(sccs)} cycles")
    return 1 if sccs else 0


if __name__ == "__main__":
    sys.exit(main())
