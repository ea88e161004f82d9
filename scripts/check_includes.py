#!/usr/bin/env python3
"""Holds the sources to the folder graph the build states, from the ground up:
pc/ (the PC as the core sees it) <- the core's folders <- the platforms <- kivo-host.

Usage: check_includes.py ROOT FOLDER=DEP,DEP ... [--outer ROOM=DEP,DEP ...]

Each argument before --outer names a core folder and the core folders its library links. A source
of that folder may include its own headers, pc/pc.h, the headers of the folders it links, and of
the standard library only <cstdint>, <cstddef> and <atomic>, so that the DOS build compiles the
same code. A linked folder that no source includes is reported too (the library links what it does
not use), and so is a cycle in the graph. pc/ itself includes nothing of the project.

Each argument after --outer names a room above the core (platform/linux, platform/dos, host) and
the top folders of the project it may include from (any standard or system header is allowed
there): a platform may not include kivo-host's headers, nor one platform another's. Prints each
fault and exits 1 when there is one.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
STANDARD = {"cstdint", "cstddef", "atomic"}
PLATFORM = "pc/pc.h"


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


def check_room(root, room, allowed):
    """A room above the core: its project includes only from the folders it may use."""
    faults = []
    directory = root / room
    if not directory.is_dir():
        return [f"{room}/: no such folder"]
    sources = sorted(p for p in directory.rglob("*") if p.suffix in (".cpp", ".h", ".S"))
    for path in sources:
        rel = path.relative_to(root)
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) == "<":
                continue
            header = match.group(2)
            if "/" not in header or header.startswith(room + "/"):
                continue
            top = header.split("/", 1)[0]
            if top in allowed:
                continue
            faults.append(f"{rel}:{number}: {room}/ includes \"{header}\", above it or beside it "
                          f"(it may include from: {', '.join(allowed)})")
    if not sources:
        faults.append(f"{room}/: no sources found")
    return faults


def check_pc(root):
    faults = []
    for path in sorted((root / "pc").glob("*.h")):
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if match and (match.group(1) == '"' or match.group(2) not in STANDARD):
                faults.append(f"{path.relative_to(root)}:{number}: pc/ is the ground floor and "
                              f"includes only <cstdint>, <cstddef> and <atomic>")
    return faults


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    args = argv[2:]
    outer_args = []
    if "--outer" in args:
        at = args.index("--outer")
        args, outer_args = args[:at], args[at + 1:]
    graph = parse_graph(args)
    outer = parse_graph(outer_args)
    faults = check_pc(root)
    cycle = find_cycle(graph)
    if cycle:
        faults.append("the core's libraries link in a ring: " + " -> ".join(cycle))
    for folder, allowed in graph.items():
        faults.extend(check_folder(root, folder, allowed))
    for room, allowed in outer.items():
        faults.extend(check_room(root, room, allowed))
    for fault in faults:
        print(fault)
    print(f"pc/, {len(graph)} core folders and {len(outer)} rooms above them checked, "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
