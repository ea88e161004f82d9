#!/usr/bin/env python3
"""CPU seconds per MiB of a KIVO transfer, for one or more builds side by side in one run.

Each build is a directory with kivo, kivo-host and lineemu, or a git revision that the script
builds (Release) in a temporary directory. In one run, for every build, it moves the same
random file over the line emulator with no rate limit, both ways (kivo-host's defaults: CRC,
1024-byte blocks, send-ahead), interleaving the builds round by round so that a busy machine
weighs on all of them alike; sz/rz on the same relay are measured in the same rounds as the
yardstick of CPU, and bench/pingpong (a window of two and nothing else) as that of speed. It
prints, as Markdown, the median of the runs for each build and direction: bytes a second,
user+sys CPU seconds per MiB of the sender and of the receiver (from wait4 of each process,
start-up included), the kernel's part of both, and both over sz/rz's and over the ping-pong's,
and the same for sz/rz and the ping-pong pair; then the CPU seconds that
kivo, attached to kivo-host at its prompt, uses while idle for --idle seconds.

--callgrind adds the instruction counts of one 1 MiB transfer each way with each side under
valgrind's callgrind: repeatable where CPU seconds are not, so small changes show.

  bench/cpu_per_mb.py --rev fcc7307 --build after=build-bench        # before/after
  bench/cpu_per_mb.py                                                 # the work tree alone

Every received file is compared with the one sent; a run that fails is listed and left out.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import runner  # noqa: E402  (the benchmark's processes, line and transfers)
from plan import Case  # noqa: E402
from testfiles import MIB, make_file  # noqa: E402

ROOT = runner.ROOT


def build_revision(rev, base):
    """Builds kivo, kivo-host and lineemu of a git revision; returns the build directory."""
    src = base / ("src-" + re.sub(r"[^\w.-]", "_", rev))
    src.mkdir()
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", rev], check=True,
                             stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
    out = src / "build"
    subprocess.run(["cmake", "-S", str(src), "-B", str(out), "-DCMAKE_BUILD_TYPE=Release",
                    "-DKIVO_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(out), "-j%d" % min(6, os.cpu_count() or 2),
                    "--target", "lineemu", "kivo", "kivo-host"], check=True,
                   stdout=subprocess.DEVNULL)
    return out


def callgrind_tools(tools, label, outdir):
    """Tools whose kivo and kivo-host run under callgrind, each writing OUTDIR/label-prog.out."""
    wrapped = runner.Tools(**vars(tools))
    for attr, prog in (("kivo", "kivo"), ("kivo_host", "kivo-host")):
        script = outdir / ("%s-%s.sh" % (label, prog))
        script.write_text("#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file=%s "
                          "%s \"$@\"\n" % (outdir / ("%s-%s.out" % (label, prog)),
                                          getattr(tools, attr)))
        script.chmod(0o755)
        setattr(wrapped, attr, str(script))
    return wrapped


def instructions(path):
    """The total instruction count (Ir) of a callgrind output file."""
    text = Path(path).read_text(errors="replace")
    m = re.search(r"^(?:summary|totals):\s*(\d+)", text, re.M)
    return int(m.group(1)) if m else None


def median(values):
    return statistics.median(values) if values else None


def fmt(v, pattern):
    return "-" if v is None else pattern % v


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", action="append", default=[], metavar="[LABEL=]DIR",
                    help="a build directory to measure (repeatable)")
    ap.add_argument("--rev", action="append", default=[], metavar="REV",
                    help="a git revision to build and measure (repeatable)")
    ap.add_argument("--runs", type=int, default=5, help="runs per figure (default 5)")
    ap.add_argument("--size", type=int, default=16, help="MiB moved each way (default 16)")
    ap.add_argument("--idle", type=float, default=10.0, help="seconds of the idle case (10)")
    ap.add_argument("--no-peer", action="store_true", help="leave out sz/rz")
    ap.add_argument("--callgrind", action="store_true",
                    help="also count instructions of a 1 MiB transfer each way")
    args = ap.parse_args()

    base = Path(tempfile.mkdtemp(prefix="kivo-cpu-"))
    try:
        builds = []
        for rev in args.rev:
            builds.append((rev, build_revision(rev, base)))
        for given in args.build:
            label, _, path = given.rpartition("=")
            builds.append((label or path, Path(path).resolve()))
        if not builds:
            runner.build(ROOT / "build-bench")
            builds.append(("work tree", ROOT / "build-bench"))
        tools = {label: runner.find_tools(path) for label, path in builds}
        lineemu = tools[builds[0][0]].lineemu  # one relay for every build
        for label, t in tools.items():
            if not (t.kivo and t.kivo_host and lineemu):
                sys.exit("cpu_per_mb.py: %s lacks kivo, kivo-host or lineemu" % label)
            t.lineemu = lineemu
        peer = None if args.no_peer else next(iter(tools.values()))
        if peer and not (peer.sz and peer.rz):
            peer = None
        ceiling = next((t for t in tools.values() if t.pingpong), None)

        size = args.size * MIB
        data = make_file(base / "random.bin", "random", size, 4242)
        case = Case("cpu", "no rate limit", 0, 0, "random", size, cpu=True)
        results, failures = {}, []

        def record(key, outcome):
            if outcome.ok:
                results.setdefault(key, []).append(outcome)
            else:
                failures.append("%s: %s" % (" ".join(key), outcome.note))

        for _ in range(args.runs):
            for label in tools:
                for direction in ("download", "upload"):
                    proto = "kivo-up" if direction == "upload" else "kivo-down"
                    record((label, direction), runner.run_one(tools[label], case, proto, data, base))
            if peer:
                record(("sz/rz", "one way"), runner.run_one(peer, case, "zmodem", data, base))
            if ceiling:
                record(("ping-pong", "one way"),
                       runner.run_one(ceiling, case, "pingpong", data, base))

        idle = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(tools) * args.runs) as pool:
            futures = {}
            for label in tools:
                for _ in range(args.runs):
                    d = Path(tempfile.mkdtemp(prefix="idle-", dir=base))
                    futures[pool.submit(runner.run_idle, tools[label], args.idle, d)] = label
            for f in concurrent.futures.as_completed(futures):
                o = f.result()
                if o.ok:
                    idle.setdefault(futures[f], []).append(o.cpu_sender)
                else:
                    failures.append("%s idle: %s" % (futures[f], o.note))

        counts = {}
        if args.callgrind:
            runner.expected_seconds = lambda *_: 900.0  # valgrind is some 50 times slower
            small = make_file(base / "small.bin", "random", MIB, 4243)
            small_case = Case("cg", "callgrind", 0, 0, "random", MIB, cpu=True)
            for i, label in enumerate(tools):
                for direction in ("download", "upload"):
                    outdir = Path(tempfile.mkdtemp(prefix="cg-", dir=base))
                    tag = "b%d" % i
                    cg = callgrind_tools(tools[label], tag, outdir)
                    proto = "kivo-up" if direction == "upload" else "kivo-down"
                    o = runner.run_one(cg, small_case, proto, small, base)
                    if not o.ok:
                        failures.append("%s %s under callgrind: %s" % (label, direction, o.note))
                        continue
                    k = instructions(outdir / (tag + "-kivo.out"))
                    h = instructions(outdir / (tag + "-kivo-host.out"))
                    counts[(label, direction)] = (h, k) if direction == "download" else (k, h)

        mib = size / MIB

        def both(key):
            return median([(o.cpu_sender + o.cpu_receiver) / mib for o in results.get(key, [])])

        def ratio(value, base):
            return None if value is None or not base else value / base

        yardsticks = [("sz/rz", "one way")] if peer else []
        yardsticks += [("ping-pong", "one way")] if ceiling else []
        out = ["## CPU per MiB, no rate limit, %d MiB random file" % args.size, "",
               "Command: `%s`" % " ".join(["bench/cpu_per_mb.py"] + sys.argv[1:]), "",
               "Machine: %d cores, Linux %s. Medians of %d runs, builds interleaved round by "
               "round; user+sys CPU of each process from wait4; \"system\" is the kernel's part "
               "of both; the last columns divide both by the same figure of sz/rz and of the "
               "ping-pong pair in the same rounds." % (os.cpu_count(), os.uname().release,
                                                       args.runs), "",
               "| build | direction | bytes/s | CPU s/MiB sender | CPU s/MiB receiver | "
               "both | of it system | / sz/rz | / ping-pong | runs |",
               "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        rows = [(label, d) for label in tools for d in ("download", "upload")] + yardsticks
        for key in rows:
            got = results.get(key, [])
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %d |" % (
                key[0], key[1],
                fmt(median([size / o.seconds for o in got if o.seconds]), "%.0f"),
                fmt(median([o.cpu_sender / mib for o in got]), "%.4f"),
                fmt(median([o.cpu_receiver / mib for o in got]), "%.4f"),
                fmt(both(key), "%.4f"),
                fmt(median([(o.sys_sender + o.sys_receiver) / mib for o in got]), "%.4f"),
                fmt(ratio(both(key), both(("sz/rz", "one way"))), "%.2f"),
                fmt(ratio(both(key), both(("ping-pong", "one way"))), "%.2f"),
                len(got)))
        out += ["", "### Idle: kivo at kivo-host's prompt for %g s" % args.idle, "",
                "| build | kivo CPU seconds | runs |", "|---|---:|---:|"]
        for label in tools:
            out.append("| %s | %s | %d |" % (label, fmt(median(idle.get(label, [])), "%.3f"),
                                              len(idle.get(label, []))))
        if args.callgrind:
            out += ["", "### Instructions per MiB (callgrind, 1 MiB each way)", "",
                    "| build | direction | sender Ir/MiB | receiver Ir/MiB |", "|---|---|---:|---:|"]
            for key in [(label, d) for label in tools for d in ("download", "upload")]:
                s, r = counts.get(key, (None, None))
                out.append("| %s | %s | %s | %s |" % (key[0], key[1], fmt(s, "%d"),
                                                       fmt(r, "%d")))
        if failures:
            out += ["", "### Failed runs (left out)", ""] + ["- " + f for f in failures]
        print("\n".join(out))
        return 1 if failures else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
