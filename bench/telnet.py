#!/usr/bin/env python3
"""KIVO over telnet against the same line raw, side by side in one run.

Both cases carry the same random file over the same emulated line (bench/lineemu at 115200 bit/s)
between kivo and kivo-host, through the same TCP bridges (socat onto each side of the line), so
they differ in one thing only: "raw" is kivo's tcp: line to kivo-host --listen, "telnet" is its
telnet: line to kivo-host --listen --telnet, whose IAC doubling and negotiation cross the paced
line. Runs of the two alternate, each figure is the median of --runs, and every received file
is compared with the one sent. Efficiency is bytes a second over the line's 1/10 of its bit rate;
"wire" is what the sender put on the line per byte of the file.

Random data holds 0xFF once in 256 bytes, so telnet should cost about 0.4 % of the raw figure;
the target is within 0.5 %.
"""

import argparse
import concurrent.futures
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

from plan import Case
from runner import ROOT, build, find_tools, run_kivo
from testfiles import make_file

TARGET = 0.005


def one(tools, case, path, base, upload, via):
    workdir = Path(tempfile.mkdtemp(prefix="net-", dir=base))
    try:
        return run_kivo(tools, case, path, upload, workdir, via=via)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="one run each of a 32 KiB file")
    ap.add_argument("--runs", type=int, help="runs per figure (default 5, 1 with --quick)")
    ap.add_argument("--jobs", type=int, default=4, help="transfers at once (default 4)")
    ap.add_argument("--rate", type=int, default=115200, help="bit rate of the line")
    ap.add_argument("--build", type=Path, default=ROOT / "build-bench")
    ap.add_argument("--no-build", action="store_true", help="use the binaries already built")
    args = ap.parse_args()
    runs = args.runs or (1 if args.quick else 5)
    size = 32 * 1024 if args.quick else 256 * 1024
    if not shutil.which("socat"):
        sys.exit("telnet.py: socat is needed (scripts/setup.sh installs it)")
    if not args.no_build:
        build(args.build)
    tools = find_tools(args.build.resolve())
    case = Case("net", "net", args.rate, 0, "random", size)

    base = Path(tempfile.mkdtemp(prefix="kivo-bench-telnet-"))
    try:
        path = make_file(base / "random.bin", "random", size, 2217)
        ff = path.read_bytes().count(b"\xff")
        jobs = [(upload, via) for _ in range(runs) for upload in (False, True)
                for via in ("tcp", "telnet")]
        results = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = {pool.submit(one, tools, case, path, base, u, v): (u, v) for u, v in jobs}
            for f in concurrent.futures.as_completed(futures):
                results.setdefault(futures[f], []).append(f.result())
    finally:
        shutil.rmtree(base, ignore_errors=True)

    line_bps = args.rate / 10.0
    print("## KIVO over telnet and raw TCP, the same emulated line\n")
    print("%d bit/s, no delay, %d KiB random file (%d bytes 0xFF), median of %d runs.\n" % (
        args.rate, size // 1024, ff, runs))
    print("| direction | line | bytes/s | efficiency | wire bytes per file byte | runs ok |")
    print("|---|---|---:|---:|---:|---:|")
    failed = False
    ratios = {}
    for upload in (False, True):
        way = "upload" if upload else "download"
        speeds = {}
        for via in ("tcp", "telnet"):
            outs = results.get((upload, via), [])
            good = [o for o in outs if o.ok]
            failed |= len(good) != len(outs)
            if not good:
                print("| %s | %s | - | - | - | 0/%d (%s) |" % (
                    way, via, len(outs), "; ".join(o.note for o in outs)))
                continue
            bps = statistics.median(size / o.seconds for o in good)
            wire = statistics.median(o.wire / size for o in good)
            speeds[via] = bps
            print("| %s | %s | %.0f | %.2f %% | %.4f | %d/%d |" % (
                way, via, bps, 100 * bps / line_bps, wire, len(good), len(outs)))
        if len(speeds) == 2:
            ratios[way] = speeds["telnet"] / speeds["tcp"]
    print()
    for way, r in ratios.items():
        print("- %s: telnet / raw = %.4f (%+.2f %%): %s" % (
            way, r, 100 * (r - 1), "met" if r >= 1 - TARGET else "missed (target: within 0.5 %)"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
