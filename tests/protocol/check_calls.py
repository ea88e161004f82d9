"""The protocol folder's files call one way: each object may use only what the files before it
define, in the order protocol/protocol.h gives. The waits nest (an abort in the reader sends a
failure packet whose wait reads again), and this is what keeps that nesting inside one file
instead of a circle between files. A new file fails the check until it is given a place.

usage: check_calls.py OBJECT...   (the objects of kivo_protocol, as the build made them)"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import call_floors  # noqa: E402  (the one check, shared by every room that states its floors)

FLOORS = [["framing"], ["waits"], ["reader"], ["window"], ["entry"]]


if __name__ == "__main__":
    sys.exit(call_floors.main(FLOORS, "protocol/", "tests/protocol/check_calls.py", sys.argv[1:]))
