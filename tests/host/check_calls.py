"""kivo-host's files call one way: each object may use only what the files of a lower floor
define. The floors, from the ground up, as host/host.h lists the modules. An object that is not
on a floor (a new file) fails the check until it is given one.

usage: check_calls.py OBJECT...   (the objects of kivo-host, as the build made them)"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import call_floors  # noqa: E402  (the one check, shared by every room that states its floors)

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


if __name__ == "__main__":
    sys.exit(call_floors.main(FLOORS, "kivo-host", "tests/host/check_calls.py", sys.argv[1:]))
