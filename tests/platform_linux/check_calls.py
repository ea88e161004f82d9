"""The Linux platform's files call one way: each object may use only what the files of a lower
floor define. The floors, from the ground up: the event layer that every room stands on, the
leaves, the rooms (the console and its files, the keyboard, the UART and its lines, the command
key), and machine.cpp alone on top, which starts, idles and ends them. An object that is not on a
floor (a new file) fails the check until it is given one.

usage: check_calls.py OBJECT...   (the objects of kivo_platform_linux and its telnet and
                                   printable libraries, as the build made them)"""

import os
import subprocess
import sys

FLOORS = [
    ["events"],                    # call_due, wake_main, raise_event, the start and the end
    ["printable", "telnet_com_port"],  # libraries of their own
    ["telnet"],
    ["line_tty", "keys", "names", "profile", "serial_ports"],
    ["session_log"],
    ["console"],                   # the held console, note(), the platform's messages
    ["dos", "clock"],              # the DOS handles and files; the BIOS tick count
    ["keyboard"],
    ["uart_irq"],                  # the machine's record, the 8259, the vectors' handlers
    ["uart_tx", "uart_rx"],        # the transmitter and modem lines; the receiver
    ["uart_line", "uart_close"],   # the line behind a port: opened and attached; its end
    ["uart_port"],                 # the registers and vectors as the core uses them
    ["uart_control", "uart_core"],  # the command key's handles on a line; the lines' lives
    ["command_key"],
    ["machine"],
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
            faults.append("%s: a file of the Linux platform on no floor "
                          "(tests/platform_linux/check_calls.py)" % user)
            continue
        for _, name in symbols(obj, "-u"):
            owner = defined.get(name)
            if owner is not None and owner != user and FLOOR.get(owner, -1) >= FLOOR[user]:
                faults.append("%s uses %s of %s, which is not below it" % (user, name, owner))
    for fault in sorted(set(faults)):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    # The build may pass its lists of objects as arguments, ';'-separated.
    sys.exit(main([obj for arg in sys.argv[1:] for obj in arg.split(";") if obj]))
