#!/usr/bin/env python3
"""Holds the core's sources to the folder graph its build states.

Usage: check_includes.py ROOT FOLDER=DEP,DEP ...

Each argument names a core folder and the core folders its library links. A source of that folder
may include its own headers, platform/pc.h, the headers of the folders it links, and of the
standard library only <cstdint>, <cstddef> and <atomic>, so that the DOS build compiles the same
code. A linked folder that no source includes is reported too (the library links what it does not
use), and so is a cycle in the graph. Prints each fault and exits 1 when there is one.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
STANDARD = {"cstdint", "cstddef", "atomic"}
PLATFORM = "platform/pc.h"


def parse_graph(args):
    graph = {}
    for arg in args:
        name, _, deps = arg.partition("=")
        graph[name] = [d for d in deps.split(",") if d]
    return graph


def find_cycle(graph):
    """A list of folders that call each other in a ring, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for dep in graph.get(node, []):
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep] if dep in path else [node, dep]
            if dep not in state:
                found = visit(dep, path + [dep])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in graph:
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def check_folder(root, folder, allowed):
    faults = []
    used = set()
    directory = root / folder
    if not directory.is_dir():
        return [f"{folder}/: no such folder"]
    sources = sorted(p for p in directory.iterdir() if p.suffix in (".cpp", ".h"))
    for path in sources:
        rel = path.relative_to(root)
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, header = match.groups()
            where = f"{rel}:{number}"
            if kind == "<":
                if header not in STANDARD:
                    faults.append(f"{where}: <{header}> is not one of the core's standard headers")
                continue
            top = header.split("/", 1)[0] if "/" in header else folder
            if header == PLATFORM or top == folder:
                continue
            if top in allowed:
                used.add(top)
                continue
            faults.append(f"{where}: {folder}/ includes \"{header}\" but its library does not "
                          f"link {top}/ (it links: {', '.join(allowed) or 'nothing of the core'})")
    for dep in allowed:
        if dep not in used:
            faults.append(f"{folder}/: its library links {dep}/, which none of its sources include")
    if not sources:
        faults.append(f"{folder}/: no sources found")
    return faults


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    graph = parse_graph(argv[2:])
    faults = []
    cycle = find_cycle(graph)
    if cycle:
        faults.append("the core's libraries link in a ring: " + " -> ".join(cycle))
    for folder, allowed in graph.items():
        faults.extend(check_folder(root, folder, allowed))
    for fault in faults:
        print(fault)
    print(f"{len(graph)} core folders checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
