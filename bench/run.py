#!/usr/bin/env python3
"""The line benchmark: KIVO against ZMODEM and Kermit over the same emulated serial line.

One run moves the same files over the same line emulator (bench/lineemu: two ptys relayed at a
bit rate, 10 bits a byte) with

  - KIVO: kivo as the terminal and kivo-host as the host, both ways. A download is typed at the
    host's prompt through kivo (its keyboard is its standard input, a pipe here) as
    "DOWNLOAD name", an upload as "UPLOAD name";
  - ZMODEM: sz and rz from lrzsz, in binary mode;
  - C-Kermit with its FAST settings (sliding window of 30, 4000-byte packets, cautious control
    prefixing), binary, without the pauses of its conveniences (start-up delay, auto-upload
    string, hang-up at exit);
  - G-Kermit (if installed), binary; it sleeps one second before its first packet, and no
    option turns that off, so its fixed cost includes that second;
  - with no rate limit only, bench/pingpong: two small programs that move the file in 1 KiB
    packets with a window of two and nothing else, the ceiling that the relay and the
    scheduler leave for a protocol of the B protocol's shape;

and prints, as Markdown, for each case: bytes a second, efficiency (bytes a second over the
line's 1/10 of its bit rate) and the ratios KIVO download / peer and KIVO upload / peer; each
figure is the median of --runs runs, and every received file is compared byte for byte with
the one sent (cmp). A run that fails or damages its file is listed and left out of the median.

The pieces, each read alone: testfiles.py (the files and the B protocol's bound), runner.py (the
processes and one transfer, with how each is timed), plan.py (the cases) and report.py (the
tables and the targets).
"""

import argparse
import concurrent.futures
import dataclasses
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from plan import PROTOCOLS, Case, plan, runs_in
from report import (Results, fixed_table, idle_table, median_or_none, noisy_table, targets,
                    transfer_table, versions)
from runner import ROOT, available, build, find_tools, run_idle, run_one
from testfiles import b_bound, make_file


def run_checked(tools, case, proto, path, base, again):
    """One run; with `again`, a failed one is run once more and the second counts. The quick
    form runs beside other work (CTest), where a peer's own timers may go off under load: a
    transfer that completes when asked again shows that the programs work together."""
    outcome = run_one(tools, case, proto, path, base)
    if outcome.ok or not again:
        return outcome
    second = run_one(tools, case, proto, path, base)
    second.note = ("ran again after: " + outcome.note) if second.ok else second.note
    return second


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="one run each with small files (for CI: well under a minute)")
    ap.add_argument("--runs", type=int, help="runs per figure (default 3, 1 with --quick)")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1),
                    help="paced transfers run at once (default: cores - 1); the runs with no "
                         "rate limit always run one at a time")
    ap.add_argument("--build", type=Path, default=ROOT / "build-bench",
                    help="build directory (default build-bench)")
    ap.add_argument("--no-build", action="store_true", help="use the binaries already built")
    ap.add_argument("--only", help="comma-separated case keys, e.g. 115200-d50-random")
    ap.add_argument("--protocols", help="comma-separated: " + ",".join(p for p, _ in PROTOCOLS))
    ap.add_argument("--idle", type=float, help="seconds of the idle case (10, 3 with --quick)")
    ap.add_argument("--out", type=Path, help="also write the report to this file")
    args = ap.parse_args()
    args.build = args.build.resolve()  # the programs run in directories of their own
    runs = args.runs or (1 if args.quick else 3)
    idle_s = args.idle or (3 if args.quick else 10)

    if not args.no_build:
        build(args.build)
    tools = find_tools(args.build)
    protos = [p for p, _ in PROTOCOLS if available(tools, p)]
    if args.protocols:
        protos = [p for p in protos if p in args.protocols.split(",")]
    if not tools.lineemu:
        sys.exit("run.py: no lineemu in %s" % args.build)
    cases, fixed = plan(args.quick)
    if args.only:
        keep = args.only.split(",")
        cases = [c for c in cases if c.key in keep]
        fixed = [c for c in fixed if c.key in keep]
    idle_case = Case("idle", "idle", 115200, 0, "none", int(idle_s))
    do_idle = "kivo-down" in protos and (not args.only or "idle" in args.only.split(","))

    base = Path(tempfile.mkdtemp(prefix="kivo-bench-"))
    started = time.monotonic()
    try:
        inputs = base / "inputs"
        inputs.mkdir()
        files = {}
        for i, c in enumerate(cases + fixed):
            name = "%s%d.%s" % (c.kind, c.size, "txt" if c.kind == "text" else "bin")
            if name not in files:
                files[name] = make_file(inputs / name, c.kind, c.size, 1000 + i)
            files[c.key] = files[name]
        bounds = {}
        for c in cases:
            if c.rate and c.kind in ("random", "text"):
                bounds[c.key] = b_bound(files[c.key].read_bytes(), c.rate, c.delay_ms)

        res = Results()
        # A noisy case runs once per seed, each with the seed in its case.
        paced = [(r, p) for c in cases + fixed if c.rate for p in protos
                 for r in ([dataclasses.replace(c, seed=s) for s in c.seeds] or [c] * runs)
                 if not (p == "line" and c.size == 1) and runs_in(c, p)]
        # Longest first, so that the slow line does not finish alone at the end.
        paced.sort(key=lambda cp: -cp[0].size * 10.0 / cp[0].rate)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {pool.submit(run_checked, tools, c, p, files[c.key], base,
                                   args.quick and not c.error_rate): (c, p) for c, p in paced}
            if do_idle:
                for _ in range(runs):
                    idle_dir = Path(tempfile.mkdtemp(prefix="idle-", dir=base))
                    futures[pool.submit(run_idle, tools, idle_s, idle_dir)] = (idle_case, "idle")
            for f in concurrent.futures.as_completed(futures):
                c, p = futures[f]
                res.add(c, p, f.result())
        # No rate limit: one at a time, so that each has the machine to itself.
        for c in cases:
            if not c.rate:
                for _ in range(runs):
                    for p in protos:
                        if runs_in(c, p):
                            res.add(c, p, run_one(tools, c, p, files[c.key], base))
        for c in fixed:
            for proto in ("kivo-down", "kivo-up"):
                v = median_or_none([o.seconds for o in res.good(c, proto)])
                key = c.key.replace("fixed", "115200") + "-random"
                for kind in ("random", "text"):
                    k = key.replace("-random", "-" + kind)
                    if v is not None and k in bounds:
                        bounds[k]["fixed_" + proto] = v

        report = ["## Line benchmark", "",
                  "Command: `%s`" % " ".join(["bench/run.py"] + sys.argv[1:]), "",
                  "Machine: %d cores, Linux %s; %s. Each figure is the median of %d run%s; every "
                  "received file was compared with the one sent. Wall time of the benchmark: "
                  "%.0f s." % (os.cpu_count(), os.uname().release, versions(), runs,
                               "" if runs == 1 else "s", time.monotonic() - started), ""]
        for c in cases:
            report += (noisy_table(res, c, protos) if c.error_rate else
                       transfer_table(res, c, protos, bounds))
        if fixed:
            report += fixed_table(res, fixed, protos)
        if do_idle:
            report += idle_table(res, idle_case)
        report += targets(res, cases, bounds, protos, idle_case)
        notes = res.notes()
        if notes:
            report += ["### Notes", ""] + ["- " + n for n in notes] + [""]
        fails = res.failures()
        if fails:
            report += ["### Failed runs (left out of the medians)", ""] + [
                "- " + f for f in fails] + [""]
        text = "\n".join(report)
        print(text)
        if args.out:
            args.out.write_text(text)
        # What decides the status: every transfer of a clean line completed with its file whole
        # (in --quick, that of the damaged one too). Timing targets are the report's, printed:
        # a busy machine may miss them, and that is no fault of the programs. On a damaged line
        # of the full run a failure is a figure like any other. In --quick (CTest, beside other
        # work) a peer's run that ended early counts as a note only: its own timers go off under
        # load (C-Kermit's sender gives up), which says nothing of KIVO or the line; a peer's
        # file that arrived otherwise than sent still fails, since that is the line's fault.
        noisy = {c.key for c in cases if c.error_rate}
        ours = {"line", "kivo-down", "kivo-up", "pingpong"}
        counted = [o for (key, proto), runs in res.outcomes.items() for o in runs
                   if not o.ok and (args.quick or key not in noisy) and
                   (not args.quick or proto in ours or "differ" in o.note)]
        return 1 if counted else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
