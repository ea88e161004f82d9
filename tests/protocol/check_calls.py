"""The protocol folder's files call one way: each object may use only what the files before it
define, in the order protocol/protocol.h gives. The waits nest (an abort in the reader sends a
failure packet whose wait reads again), and this is what keeps that nesting inside one file
instead of a circle between files. A new file fails the check until it is given a place.

usage: check_calls.py OBJECT...   (the objects of kivo_protocol, as the build made them)"""

import os
import subprocess
import sys

ORDER = ["framing", "waits", "reader", "window", "entry"]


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


def main(objects):
    defined = {}
    for obj in objects:
        # Strong definitions only: an inline function of the header, emitted weak wherever it
        # is not inlined, belongs to no file.
        for kind, name in symbols(obj, "--defined-only", "-g"):
            if kind in "TDBR":
                defined[name] = module(obj)
    faults = []
    for obj in objects:
        user = module(obj)
        if user not in ORDER:
            faults.append("%s: a file of protocol/ with no place (tests/protocol/check_calls.py)"
                          % user)
            continue
        for _, name in symbols(obj, "-u"):
            owner = defined.get(name)
            if owner is not None and owner != user and ORDER.index(owner) > ORDER.index(user):
                faults.append("%s uses %s of %s, which comes after it" % (user, name, owner))
    for fault in sorted(set(faults)):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    # The build may pass its list of objects as one argument, ';'-separated.
    sys.exit(main([obj for arg in sys.argv[1:] for obj in arg.split(";") if obj]))
