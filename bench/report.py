"""The benchmark's report, as Markdown: a table per case, the fixed costs, the idle case, the
project's targets with the figure that meets or misses each, and the runs that failed.
"""

import statistics
import subprocess
import threading

from plan import PROTOCOLS, UNLIMITED_ONLY, runs_in
from testfiles import MIB


def fmt_ratio(a, b):
    return "%.3f" % (a / b) if a and b else "-"


def median_or_none(values):
    return statistics.median(values) if values else None


class Results:
    def __init__(self):
        self.outcomes = {}  # (case key, proto) -> [Outcome]
        self.lock = threading.Lock()

    def add(self, case, proto, outcome):
        outcome.seed = case.seed
        with self.lock:
            self.outcomes.setdefault((case.key, proto), []).append(outcome)

    def good(self, case, proto):
        return [o for o in self.outcomes.get((case.key, proto), []) if o.ok]

    def rate(self, case, proto):
        """Median bytes a second of the good runs."""
        good = self.good(case, proto)
        return median_or_none([case.size / o.seconds for o in good])

    def failures(self):
        out = []
        for (key, proto), runs in sorted(self.outcomes.items()):
            for o in runs:
                if not o.ok:
                    out.append("%s, %s: %s" % (key, proto, o.note))
        return out

    def notes(self):
        out = []
        for (key, proto), runs in sorted(self.outcomes.items()):
            n = sum(1 for o in runs if o.ok and o.note)
            if n:
                note = next(o.note for o in runs if o.ok and o.note)
                out.append("%s, %s: %d of %d runs: %s" % (key, proto, n, len(runs), note))
        return out


def transfer_table(res, case, protos, bounds):
    line_rate = case.rate / 10.0 if case.rate else None
    down, up = res.rate(case, "kivo-down"), res.rate(case, "kivo-up")
    out = ["### " + case.title, ""]
    if case.cpu:
        out.append("| protocol | bytes/s | CPU s/MiB sender | CPU s/MiB receiver | "
                   "of both, system | CPU s/MiB line | KIVO down / it | KIVO up / it | "
                   "runs (bytes/s) |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    else:
        out.append("| protocol | bytes/s | efficiency | KIVO down / it | KIVO up / it | "
                   "runs (bytes/s) |")
        out.append("|---|---:|---:|---:|---:|---|")
    mib = case.size / MIB
    for proto, label in PROTOCOLS:
        if proto not in protos or not runs_in(case, proto):
            continue
        good = res.good(case, proto)
        rate = res.rate(case, proto)
        runs = " ".join("%.0f" % (case.size / o.seconds) for o in good) or "failed"
        ratios = ["-", "-"] if proto.startswith("kivo") or proto == "line" else [
            fmt_ratio(down, rate), fmt_ratio(up, rate)]
        shown = "%.0f" % rate if rate else "-"
        if case.cpu:
            def cpu(attr):
                v = median_or_none([getattr(o, attr) for o in good])
                if v is None or (proto == "line" and attr != "cpu_line"):
                    return "-"
                return "%.4f" % (v / mib)
            kernel = median_or_none([o.sys_sender + o.sys_receiver for o in good])
            kernel = "-" if kernel is None or proto == "line" else "%.4f" % (kernel / mib)
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, shown, cpu("cpu_sender"), cpu("cpu_receiver"), kernel, cpu("cpu_line"),
                ratios[0], ratios[1], runs))
        else:
            eff = "%.3f" % (rate / line_rate) if rate else "-"
            out.append("| %s | %s | %s | %s | %s | %s |" % (label, shown, eff, ratios[0],
                                                          ratios[1], runs))
    if case.rate and case.key in bounds:
        b = bounds[case.key]
        out.append("")
        out.append("B protocol on this file: %.1f bytes on the line per 1024-byte block, ceiling "
                   "%.4f of the line." % (b["p_bytes"], b["ceiling"]))
        if case.delay_ms:
            out.append("Bound with a window of 2: P_time %.1f ms, RTT %.0f ms, ack %.2f ms: "
                       "min(1, 2 x %.1f / (%.1f + %.0f + %.2f)) x %.4f = **%.4f** of the line." % (
                           b["p_time"] * 1e3, b["rtt"] * 1e3, b["ack_time"] * 1e3,
                           b["p_time"] * 1e3, b["p_time"] * 1e3, b["rtt"] * 1e3,
                           b["ack_time"] * 1e3, b["ceiling"], b["bound"]))
            for proto, label in (("kivo-down", "download"), ("kivo-up", "upload")):
                r = res.rate(case, proto)
                if not r:
                    continue
                eff = r / line_rate
                text = "KIVO %s: %.4f of the line = %.3f of the bound" % (label, eff,
                                                                         eff / b["bound"])
                fixed = b.get("fixed_" + proto)
                if fixed is not None and case.size / r > fixed:
                    data_eff = case.size / (case.size / r - fixed) / line_rate
                    text += "; without its fixed cost of %.2f s, %.4f = %.3f of the bound" % (
                        fixed, data_eff, data_eff / b["bound"])
                out.append(text + ".")
    out.append("")
    return out


def goodput(case, o):
    """Data bytes that arrived a second, complete or not, as a share of the line."""
    return o.moved / o.moved_seconds / (case.rate / 10.0) if o.moved_seconds > 0 else 0.0


def noisy_table(res, case, protos):
    """A damaged line: per protocol how many seeds completed, the goodput of every run (complete
    or not; a failed one marked x) and the longest time without a new acknowledgement."""
    out = ["### " + case.title, "",
           "Seeds %s; goodput is the file's bytes that arrived a second over the line's bytes a "
           "second, whether the transfer completed or not (x: it did not); the runs by seed."
           % ", ".join(
               str(s) for s in case.seeds), "",
           "| protocol | completed | goodput, median | runs (goodput) | longest without a new "
           "acknowledgement | completed on the second request |",
           "|---|---:|---:|---|---:|---:|"]
    for proto, label in PROTOCOLS:
        if proto not in protos or not runs_in(case, proto):
            continue
        runs = sorted(res.outcomes.get((case.key, proto), []), key=lambda o: o.seed)
        if not runs:
            continue
        done = sum(1 for o in runs if o.ok)
        med = median_or_none([goodput(case, o) for o in runs])
        cells = " ".join("%.3f%s" % (goodput(case, o), "" if o.ok else "x") for o in runs)
        gaps = [o.longest_gap for o in runs if o.longest_gap is not None]
        gap = "%.1f s" % max(gaps) if gaps else "-"
        second = "-"
        if proto == "kivo-up" and case.second_request:
            second = "%d of %d" % (sum(1 for o in runs if o.ok and o.request == 2), len(runs))
        out.append("| %s | %d of %d | %s | %s | %s | %s |" % (
            label, done, len(runs), "%.3f" % med if med is not None else "-", cells, gap, second))
    out.append("")
    return out


def fixed_table(res, fixed, protos):
    out = ["### Fixed cost: seconds to move a 1-byte file at 115200 bit/s", "",
           "| protocol | " + " | ".join(c.title.split(", ")[-1] for c in fixed) + " |",
           "|---|" + "---:|" * len(fixed)]
    for proto, label in PROTOCOLS:
        if proto not in protos or proto == "line" or proto in UNLIMITED_ONLY:
            continue
        cells = []
        for c in fixed:
            v = median_or_none([o.seconds for o in res.good(c, proto)])
            cells.append("%.2f" % v if v is not None else "-")
        out.append("| %s | %s |" % (label, " | ".join(cells)))
    out.append("")
    return out


def idle_table(res, idle_case):
    good = res.good(idle_case, "idle")
    out = ["### Idle: kivo at kivo-host's prompt for %d s" % idle_case.size, ""]
    if not good:
        return out + ["failed", ""]
    life = statistics.median([o.seconds for o in good])
    out += ["| program | CPU seconds | runs |", "|---|---:|---|"]
    for attr, label in (("cpu_sender", "kivo"), ("cpu_receiver", "kivo-host"),
                        ("cpu_line", "lineemu")):
        vals = [getattr(o, attr) for o in good]
        out.append("| %s | %.3f | %s |" % (label, statistics.median(vals),
                                           " ".join("%.3f" % v for v in vals)))
    out += ["", "kivo's whole life, start-up included: %.1f s." % life, ""]
    return out


def targets(res, cases, bounds, protos, idle_case):
    """The project's targets, each with the figure that meets or misses it."""
    by_key = {c.key: c for c in cases}
    out = ["### Targets", ""]

    def line(ok, text):
        out.append("- %s: %s" % ("met" if ok else "**missed**", text))

    def eff(case, proto):
        r = res.rate(case, proto)
        return r / (case.rate / 10.0) if r and case.rate else None

    c = by_key.get("115200-d0-random")
    if c and "zmodem" in protos:
        z = res.rate(c, "zmodem")
        for proto in ("kivo-down", "kivo-up"):
            r = res.rate(c, proto)
            if r and z:
                line(r / z >= 1.0, "115200 bit/s, random: %s / ZMODEM = %.3f (>= 1.00)" % (
                    proto, r / z))
    c = by_key.get("115200-d0-text")
    if c:
        for proto in ("kivo-down", "kivo-up"):
            e = eff(c, proto)
            if e:
                line(e >= 0.985, "115200 bit/s, text: %s efficiency %.4f (>= 0.985)" % (proto, e))
    for c in cases:
        if not c.delay_ms or c.error_rate or c.key not in bounds:
            continue
        kind = "%d ms, %s" % (c.delay_ms, c.kind)
        b = bounds[c.key]["bound"]
        for proto in ("kivo-down", "kivo-up"):
            e = eff(c, proto)
            if not e:
                continue
            line(e / b >= 0.98, "%s: %s = %.3f of the B bound (>= 0.98)" % (kind, proto, e / b))
            # A window of two is behind a sliding window past some delay; the target of being
            # ahead of the Kermits is the 50 ms case's.
            for peer in ("ckermit", "gkermit") if c.delay_ms == 50 else ():
                p = eff(c, peer)
                if p:
                    line(e > p, "%s: %s %.4f ahead of %s %.4f" % (kind, proto, e, peer, p))
    # Damaged lines, per byte error rate: the goodput down and up that every seed must reach,
    # or at the lighter rates the median (the figures before kivo-host fitted its packets to the
    # line, which no change may fall below); None: an upload that may fail once, and must
    # complete on the second request in most seeds.
    noisy_targets = {1e-5: (0.94, 0.96), 1e-4: (0.77, 0.82), 3e-4: (0.55, 0.55),
                     1e-3: (0.40, None)}
    by_median = (1e-5, 1e-4)
    for c in cases:
        if not c.error_rate or c.error_rate not in noisy_targets:
            continue
        for proto, floor in zip(("kivo-down", "kivo-up"), noisy_targets[c.error_rate]):
            runs = res.outcomes.get((c.key, proto), [])
            if not runs:
                continue
            done = sum(1 for o in runs if o.ok)
            worst = min(goodput(c, o) for o in runs)
            if floor is None:
                second = sum(1 for o in runs if o.ok and o.request == 2)
                line(done * 2 > len(runs), "%g: %s completes on the second request in most "
                     "seeds: %d of %d (%d at the first)" % (c.error_rate, proto, done, len(runs),
                                                           done - second))
                continue
            if c.error_rate in by_median:
                med = median_or_none([goodput(c, o) for o in runs])
                line(done == len(runs) and med >= floor,
                     "%g: %s completes in every seed (%d of %d), median goodput %.3f (>= %.2f)" % (
                         c.error_rate, proto, done, len(runs), med, floor))
                continue
            line(done == len(runs) and worst >= floor,
                 "%g: %s completes in every seed (%d of %d), goodput at least %.2f: lowest %.3f" % (
                     c.error_rate, proto, done, len(runs), floor, worst))
    c = by_key.get("unlimited-random")
    if c:
        # No rate limit: KIVO against what a window of two can do over this relay at all, and
        # its CPU (both sides, per MiB) against sz/rz's, which stream with no window.
        ceiling = res.rate(c, "pingpong") if "pingpong" in protos else None
        zcpu = median_or_none([o.cpu_sender + o.cpu_receiver for o in res.good(c, "zmodem")])
        mib = c.size / MIB
        for proto in ("kivo-down", "kivo-up"):
            r = res.rate(c, proto)
            if r and ceiling:
                line(r >= 0.8 * ceiling, "no rate limit: %s %.0f bytes/s = %.3f of the ping-pong "
                     "ceiling %.0f (>= 0.8)" % (proto, r, r / ceiling, ceiling))
            kcpu = median_or_none([o.cpu_sender + o.cpu_receiver for o in res.good(c, proto)])
            if kcpu is not None and zcpu:
                line(kcpu <= 3 * zcpu, "no rate limit: %s CPU %.4f s/MiB (both sides) = %.2f "
                     "times sz/rz's %.4f (<= 3)" % (proto, kcpu / mib, kcpu / zcpu, zcpu / mib))
    good = res.good(idle_case, "idle")
    if good:
        v = statistics.median([o.cpu_sender for o in good])
        line(v < 0.1, "idle: kivo used %.3f CPU s in %d s (< 0.1)" % (v, idle_case.size))
    if len(out) == 2:
        out.append("(no case with a target was run)")
    out.append("")
    return out


def versions():
    out = []
    for pkg in ("lrzsz", "ckermit", "gkermit"):
        r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True,
                           text=True)
        if r.returncode == 0 and r.stdout:
            out.append("%s %s" % (pkg, r.stdout))
    return ", ".join(out)
