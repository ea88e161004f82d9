#!/usr/bin/env python3
"""KIVO.COM's transfer rates in DOSBox at several emulated CPU speeds, side by side.

    bench/dos.py [--build build] [--size BYTES] [--cycles max,2000,1000]

Each speed gets its own DOSBox (COM1 on a loopback null-modem at 115200 bit/s), KIVO FULL 1
115200 in it, and kivo-host on the far end of the line through the DOS tests' relay, which
types a download and then an upload of the same number of random bytes (CRC, 1024-byte blocks,
send-ahead, as the host's parameters give them). The rates are kivo-host's own figures. Every
file is checked byte for byte; a run whose file differs counts as failed, not as a rate.

The table gives each rate as a share of the rate at the first speed (`max` by default: the
line's own limit), and, for the fixed speeds, how many emulated cycles a byte costs
(N cycles a millisecond divided by the rate). A share near 1 means the line, not the CPU, sets
the pace at that speed: the figure is then what the line leaves the program a byte, not what the
program needs.
"""

import argparse
import os
import re
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "dos"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import bproto  # noqa: E402
from dosbox import DosBox  # noqa: E402
from relay import HostRelay  # noqa: E402

END_MARKER = b"\r\n<<KIVO-TEST-DONE>>\r\n"
ENQ_REPLY = b"\x10+\x100"


def wait_for_kivo(line):
    """DOSBox's UART drops what comes before KIVO runs: ENQ until it answers."""
    for _ in range(120):
        line.send(bytes([bproto.ENQ]))
        if line.read_until(ENQ_REPLY, timeout=0.5).endswith(ENQ_REPLY):
            line.drain(quiet=1.0)
            return True
    return False


def rate_of(log, verb, name):
    """The rate in kivo-host's '... download "NAME": N bytes in S s, R bytes/s: ...' line."""
    found = re.search(rf'{verb} "{re.escape(name)}": (\d+) bytes in [\d.]+ s, ([\d.]+) bytes/s',
                      log)
    return float(found.group(2)) if found else None


def run_one(build, cycles, size):
    kivo = os.path.join(build, "platform", "dos", "KIVO.COM")
    keystuff = os.path.join(build, "tests", "dos", "KEYSTUFF.COM")
    host = os.path.join(build, "host", "kivo-host")
    with tempfile.TemporaryDirectory(prefix="kivo-dos-bench-") as tmp:
        served = os.path.join(tmp, "served")
        os.mkdir(served)
        down, up = os.urandom(size), os.urandom(size)
        with open(os.path.join(served, "DOWN.BIN"), "wb") as f:
            f.write(down)
        up_path = os.path.join(tmp, "UP.BIN")
        with open(up_path, "wb") as f:
            f.write(up)
        files = {"KIVO.COM": kivo, "KEYSTUFF.COM": keystuff, "UP.BIN": up_path}
        setting = cycles if cycles == "max" else f"fixed {cycles}"
        with DosBox(files, ["KEYSTUFF", "KIVO FULL 1 115200 > OUT.TXT"], timeout=600,
                    cycles=setting) as box:
            try:
                if not wait_for_kivo(box.line):
                    raise RuntimeError("KIVO did not answer ENQ")
                with HostRelay(host, served, box.line, os.path.join(tmp, "host.log")) as relay:
                    log = relay.run(["DOWNLOAD DOWN.BIN", "UPLOAD UP.BIN"])
            finally:
                box.line.send(END_MARKER)
                box.finish()
            got_down = box.read("DOWN.BIN") if os.path.exists(
                os.path.join(box.drive, "DOWN.BIN")) else b""
        with open(os.path.join(served, "UP.BIN"), "rb") as f:
            got_up = f.read()
    return (rate_of(log, "download", "DOWN.BIN") if got_down == down else None,
            rate_of(log, "upload", "UP.BIN") if got_up == up else None)


def cell(rate, reference, cycles):
    if rate is None:
        return "failed", "", ""
    share = f"{rate / reference:.2f}" if reference else ""
    per_byte = "" if cycles == "max" else f"{int(cycles) * 1000 / rate:.0f}"
    return f"{rate:,.0f}", share, per_byte


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--cycles", default="max,2000,1000",
                        help="DOSBox speeds, 'max' or a fixed count a millisecond")
    args = parser.parse_args()
    speeds = args.cycles.split(",")
    results = {}
    for cycles in speeds:
        print(f"cycles {cycles}: {args.size} bytes each way ...", file=sys.stderr, flush=True)
        results[cycles] = run_one(args.build, cycles, args.size)
    ref_down, ref_up = results[speeds[0]]
    print("| DOSBox cycles | download B/s | share | cycles/byte | upload B/s | share | cycles/byte |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for cycles in speeds:
        down, up = results[cycles]
        name = cycles if cycles == "max" else f"fixed {cycles}"
        row = cell(down, ref_down, cycles) + cell(up, ref_up, cycles)
        print(f"| {name} | " + " | ".join(row) + " |")
    return 0 if all(None not in r for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
