"""kivo-host's files call one way: each object may use only what the files of a lower floor
define. The floors, from the ground up, as host/host.h lists the modules. An object that is not
on a floor (a new file) fails the check until it is given one.

usage: check_calls.py OBJECT...   (the objects of kivo-host, as the build made them)"""

import os
import subprocess
import sys

FLOORS = [
    ["fail"],                      # the options, host_fail, line_lost
    ["log", "faults", "files", "adapt"],  # the log, the fault plan, the served directory, packet lengths
    ["line"],                      # a session's line as text, its reports
    ["handshake"],
    ["transfer"],
    ["session"],                   # the commands
    ["serve"],                     # one session process; --line
    ["supervisor", "relay"],
    ["listen", "pty", "stdio"],
    ["main"],
]
FLOOR = {name: level for level, names in enumerate(FLOORS) for name in names}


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
        for kind, name in symbols(obj, "--defined-only", "-g"):
            if kind in "TDBRVW":
                defined.setdefault(name, module(obj))
    faults = []
    for obj in objects:
        user = module(obj)
        if user not in FLOOR:
            faults.append("%s: a file of kivo-host on no floor (tests/host/check_calls.py)" % user)
            continue
        for _, name in symbols(obj, "-u"):
            owner = defined.get(name)
            if owner is not None and owner != user and FLOOR.get(owner, -1) >= FLOOR[user]:
                faults.append("%s uses %s of %s, which is not below it" % (user, name, owner))
    for fault in sorted(set(faults)):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    # The build may pass its list of objects as one argument, ';'-separated.
    sys.exit(main([obj for arg in sys.argv[1:] for obj in arg.split(";") if obj]))
