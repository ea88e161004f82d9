"""The one check behind each room's check_calls.py: a room's files call one way, each object
using only what the files of a lower floor define. The floors are the room's own (its
check_calls.py lists them, from the ground up); this module reads the built objects with nm.

Only strong definitions count: an inline function of a header, emitted weak wherever it is not
inlined, belongs to no file. An object on no floor (a new file) is a fault until it is given
one, so the floors cannot go stale."""

import os
import subprocess
import sys


def symbols(obj, *flags):
    """(kind, name) of each symbol nm lists, names demangled."""
    out = subprocess.run(["nm", "-C", *flags, obj], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        if line.startswith(" "):  # an undefined symbol has no address
            kind, name = line.split(maxsplit=1)
        elif line.strip():
            _, kind, name = line.split(maxsplit=2)
        else:
            continue
        found.append((kind, name))
    return found


def module(obj):
    name = os.path.basename(obj)
    return name[:name.index(".")]


def faults(floors, objects, room, script):
    """The calls against the floors, each as a line of text."""
    floor = {name: level for level, names in enumerate(floors) for name in names}
    defined = {}
    for obj in objects:
        for kind, name in symbols(obj, "--defined-only", "-g"):
            if kind in "TDBR":
                defined[name] = module(obj)
    found = []
    for obj in objects:
        user = module(obj)
        if user not in floor:
            found.append("%s: a file of %s on no floor (%s)" % (user, room, script))
            continue
        for _, name in symbols(obj, "-u"):
            owner = defined.get(name)
            if owner is not None and owner != user and floor.get(owner, -1) >= floor[user]:
                found.append("%s uses %s of %s, which is not below it" % (user, name, owner))
    return sorted(set(found))


def main(floors, room, script, argv):
    # The build may pass its lists of objects as arguments, ';'-separated.
    objects = [obj for arg in argv for obj in arg.split(";") if obj]
    found = faults(floors, objects, room, script)
    for fault in found:
        print(fault)
    return 1 if found else 0
