#!/usr/bin/env python3
"""Soak: many transfers between kivo and kivo-host over the line emulator with seeded faults.

Each session is one lineemu (corrupted, dropped and duplicated bytes, noise bursts, silences of
a few seconds, in both directions), one kivo-host serving a directory on its side A, and one
kivo on side B with its console on a pty of ours. The soak types DOWNLOAD and UPLOAD at the
host's prompt, as a user would, and judges every transfer from kivo's screen and the files:

  ok        "Transfer successfully completed!" and the file byte for byte the same;
  failed    no success line (kivo gave up, or wrote its failure message);
  blind     success with a wrong file, in simple-checksum mode, where every wrong packet is
            proven invisible to the one-byte checksum: the bytes received in its place have the
            same checksum as the packet sent (so the fault went through the protocol's own
            check, which no change on our side may strengthen);
  corrupt   success with a wrong file that is not so explained: a fault of ours;
  hung      the host reported nothing, or kivo never came back to its terminal, within bounds.

A command that the line garbles on its way to the host (the host does not start the transfer)
is typed again and not counted. Fault counts come from lineemu (SIGUSR1) around each transfer.

  bench/soak.py [--build DIR] [--transfers N] [--jobs J] [--seed S] [--quick] [--json FILE]

The programs are taken from the build directory, or from $KIVO, $KIVO_HOST and $LINEEMU.

--quick is the short seeded subset that CTest runs; the full soak writes the figures for
bench/SOAK.md. Exit status 1 when any transfer is corrupt or hung.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "reliability"))
from kivo_e2e import Kivo, bproto, sanitizer_report  # noqa: E402

SUCCESS = b"Transfer successfully completed!"
PROMPT = b"\r\n> "
REPORT = re.compile(r'kivo-host\[\d+\]: (download|upload) "([^"]*)": (\d+) bytes in [\d.]+ s, \d+ '
                    r'bytes/s: (.*)')
STATS = re.compile(r"lineemu: (a->b|b->a) accepted=(\d+) delivered=(\d+) corrupted=(\d+) "
                   r"dropped=(\d+) duplicated=(\d+) bursts=(\d+) burst_bytes=(\d+) "
                   r"silences=(\d+) silenced=(\d+)")
FAULT_FIELDS = ("corrupted", "dropped", "duplicated", "bursts", "silences")
VERBOSE = os.environ.get("KIVO_SOAK_VERBOSE") == "1"
STALL = 60  # s: no byte on the line in either direction while a transfer should be running
TRANSFER_MAX = 1800  # s: the longest any one transfer may take, however slowly it goes
BACK_TO_TERMINAL = 160
QUIT_BOUND = 90  # s: ESC until kivo ends, an abort's failure packet included  # s: kivo's longest give-up (eleven reads of 200 ticks), with margin

# The check modes and windows, as kivo-host offers them: (name, options, crc, window, block).
MODES = [
    ("crc-w2-1024", [], True, 2, 1024),
    ("crc-w1-1024", ["--no-send-ahead"], True, 1, 1024),
    ("crc-w2-256", ["--block", "2"], True, 2, 256),
    ("simple-w2-1024", ["--no-crc"], False, 2, 1024),
    ("simple-w1-512", ["--no-crc", "--no-send-ahead", "--block", "4"], False, 1, 512),
    ("simple-511", ["--no-quick-b"], False, 1, 511),
]
SMALL = [0, 1, 127, 128, 511, 512, 1023, 1024, 1025, 2048, 4095, 10000]


def fault_model(rng, quick):
    """Per byte and direction. At scale 1 about one 1 KB packet in seven is damaged; the
    heaviest scale damages every other one, where a transfer of 1 KB blocks often meets the
    protocol's limit of ten errors in one wait and fails."""
    scale = rng.choice((1, 2) if quick else (0.5, 1, 2, 4))
    return {"corrupt": 5e-5 * scale, "drop": 1.5e-5 * scale, "dup": 1.5e-5 * scale,
            "burst": 5e-6 * scale, "burst_len": rng.choice((4, 16, 40)),
            "silence": 0 if quick else 1e-6 * scale, "silence_ms": rng.choice((2000, 4000))}


def file_sizes(rng, count, quick):
    sizes = []
    for k in range(count):
        r = rng.random()
        if r < 0.35:
            sizes.append(rng.choice(SMALL))
        elif r < 0.8:
            sizes.append(rng.randrange(1, 65536))
        elif r < 0.95 or quick:
            sizes.append(rng.randrange(65536, 262144))
        else:
            sizes.append(1 << 20)
    return sizes


# ---- the blind check -------------------------------------------------------------------------

def blind_explained(sent, got, block, first_seq):
    """Whether `got` differs from `sent` only by whole packets that the simple checksum cannot
    tell from the ones sent: each packet k of `sent` (block bytes, sequence digit first_seq + k)
    is matched either exactly or by some bytes of `got` with the same checksum, after which the
    rest must line up again. Returns the number of such packets, or None when unexplained."""
    def checksum(seq, data):
        return bproto.simple_checksum(bytes([0x30 + seq % 10]) + b"N" + data + b"\x03")

    def match(i_sent, i_got, k, depth):
        if i_sent >= len(sent):
            return 0 if i_got == len(got) else None
        piece = sent[i_sent:i_sent + block]
        if got[i_got:i_got + len(piece)] == piece:
            rest = match(i_sent + len(piece), i_got + len(piece), k + 1, depth)
            if rest is not None:
                return rest
        if depth > 8:
            return None
        want = checksum(first_seq + k, piece)
        for n in range(max(0, len(piece) - 48), len(piece) + 49):
            if i_got + n > len(got):
                break
            if checksum(first_seq + k, got[i_got:i_got + n]) == want and \
                    got[i_got:i_got + n] != piece:
                rest = match(i_sent + len(piece), i_got + n, k + 1, depth + 1)
                if rest is not None:
                    return rest + 1
        return None

    sys.setrecursionlimit(max(10000, 4 * (len(sent) // max(block, 1)) + 100))
    return match(0, 0, 0, 0)


# ---- one session -----------------------------------------------------------------------------

class Session:
    def __init__(self, build, mode, model, seed, rate):
        self.mode = mode
        lineemu = os.environ.get("LINEEMU", os.path.join(build, "bench", "lineemu"))
        host = os.environ.get("KIVO_HOST", os.path.join(build, "host", "kivo-host"))
        args = [lineemu, "--rate", str(rate), "--seed", str(seed),
                "--corrupt", str(model["corrupt"]), "--drop", str(model["drop"]),
                "--dup", str(model["dup"]),
                "--burst", "%g:%d" % (model["burst"], model["burst_len"])]
        if model["silence"] > 0:
            args += ["--silence", "%g:%d" % (model["silence"], model["silence_ms"])]
        self.emu = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL)
        os.set_blocking(self.emu.stderr.fileno(), False)
        side_a = self.emu.stdout.readline().decode().strip()
        side_b = self.emu.stdout.readline().decode().strip()
        self.emu_log = ""
        self.kivo = Kivo(line=side_b)
        self.host_dir = os.path.join(self.kivo.root, "host")
        os.mkdir(self.host_dir)
        self.host = subprocess.Popen(
            [host, "--line", side_a, "--dir", self.host_dir, *mode[1]],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.set_blocking(self.host.stderr.fileno(), False)
        self.host_log = ""
        self.reports = []

    def read_logs(self):
        for stream, attr in ((self.host.stderr, "host_log"), (self.emu.stderr, "emu_log")):
            try:
                data = os.read(stream.fileno(), 65536)
            except BlockingIOError:
                continue
            if data:
                setattr(self, attr, getattr(self, attr) + data.decode("latin-1"))
        self.reports = [m.groups() for m in REPORT.finditer(self.host_log)]

    def pump(self, seconds):
        self.kivo.pump(seconds)
        self.read_logs()

    def wait(self, predicate, seconds):
        deadline = time.monotonic() + seconds
        while not predicate():
            if time.monotonic() > deadline or self.kivo.poll_exit() is not None or \
                    self.host.poll() is not None:
                return predicate()
            self.pump(0.05)
        return True

    def wait_with_progress(self, predicate):
        """Waits for predicate() while the line carries bytes: a stall is STALL seconds with
        not one byte accepted by the emulator in either direction. Every wait of the protocol
        sends something (a NAK, an ENQ ENQ, a resend) long before that."""
        deadline = time.monotonic() + TRANSFER_MAX
        last_bytes, last_change = -1, time.monotonic()
        while not self.wait(predicate, 10):
            if time.monotonic() > deadline or self.kivo.exit is not None or \
                    self.host.poll() is not None:
                return False
            carried = self.fault_counts()["accepted"]
            if carried != last_bytes:
                last_bytes, last_change = carried, time.monotonic()
            elif time.monotonic() - last_change > STALL:
                return False
        return True

    def fault_counts(self):
        """What lineemu has done so far, both directions added."""
        mark = len(self.emu_log)
        self.emu.send_signal(signal.SIGUSR1)
        self.wait(lambda: len(STATS.findall(self.emu_log[mark:])) >= 2, 5)
        counts = dict.fromkeys(FAULT_FIELDS + ("accepted",), 0)
        for m in STATS.findall(self.emu_log[mark:])[-2:]:
            counts["accepted"] += int(m[1])
            for name, value in zip(FAULT_FIELDS, (m[3], m[4], m[5], m[6], m[8])):
                counts[name] += int(value)
        return counts

    def transfer(self, direction, name, content):
        """One transfer, typed at the prompt until the host starts it. Returns its record."""
        verb = "DOWNLOAD" if direction == "download" else "UPLOAD"
        src_dir, dst_dir = ((self.host_dir, self.kivo.dir) if direction == "download"
                            else (self.kivo.dir, self.host_dir))
        with open(os.path.join(src_dir, name), "wb") as f:
            f.write(content)
        before = self.fault_counts()
        started = time.monotonic()
        record = {"direction": direction, "size": len(content), "mode": self.mode[0],
                  "result": "hung", "tries": 0}
        begin = b"Receiving" if direction == "download" else b"Sending"
        for _ in range(6):
            record["tries"] += 1
            reports = len(self.reports)
            screen_at = len(self.kivo.screen)
            self.wait(lambda: self.kivo.screen.endswith(PROMPT), 10)
            self.kivo.type(("%s %s\r" % (verb, name)).encode())
            # The line may garble the command on its way: then the host answers with text
            # (or with a refusal) and kivo starts nothing, and the command is typed again.
            if not self.wait(lambda: len(self.reports) > reports or
                             self.kivo.screen.find(begin, screen_at) >= 0 or
                             self.kivo.screen.find(b"Unknown command", screen_at) >= 0 or
                             self.kivo.screen.find(b"Usage:", screen_at) >= 0, 20):
                continue
            if self.kivo.screen.find(begin, screen_at) < 0 and len(self.reports) == reports:
                continue
            if not self.wait_with_progress(lambda: len(self.reports) > reports):
                record["why"] = "no report from the host, and no byte on the line for %d s" % (
                    STALL)
                break
            report = self.reports[-1]
            if report[1] != name or report[3].startswith("refused"):
                continue  # the command arrived garbled: the host did not try it
            # Kivo is back in its terminal when the host's next prompt shows on its screen. A
            # kivo still retrying after the host gave up takes that prompt for line noise, so a
            # CR now and then asks for a new one (inside an exchange kivo drops such keys).
            start = max(screen_at, self.kivo.screen.find(
                b"Receiving" if direction == "download" else b"Sending", screen_at))
            deadline = time.monotonic() + BACK_TO_TERMINAL
            while not self.wait(lambda: self.kivo.screen.find(PROMPT, start) >= 0, 10):
                if time.monotonic() > deadline or self.kivo.exit is not None:
                    break
                self.kivo.type(b"\r")
            if self.kivo.screen.find(PROMPT, start) < 0:
                record["why"] = "kivo did not come back to its terminal"
                break
            record["back_after"] = round(time.monotonic() - started, 1)
            end = self.kivo.screen.find(PROMPT, start)
            shown = bytes(self.kivo.screen[start:end])
            record["host"] = report[3]
            record["result"] = self.judge(shown, content, os.path.join(dst_dir, name), record)
            break
        record["seconds"] = round(time.monotonic() - started, 2)
        if record["result"] == "hung":  # what each side last showed, to tell where it stuck
            self.pump(0.1)
            record["screen_tail"] = bytes(self.kivo.screen[-400:]).decode("latin-1")
            record["host_tail"] = self.host_log[-400:]
        after = self.fault_counts()
        record["faults"] = {k: after[k] - before[k] for k in after}
        return record

    def judge(self, shown, content, path, record):
        if SUCCESS not in shown:
            # Kivo's own failure message, framed by "** " and " **" on a line of its own.
            messages = re.findall(rb"\r\n(\*\* [^*\r\n]+ \*\*)\r\n", shown)
            record["kivo"] = messages[0].decode() if messages else "no message"
            return "failed"
        try:
            with open(path, "rb") as f:
                got = f.read()
        except FileNotFoundError:
            record["why"] = "success, and no file"
            return "corrupt"
        if got == content:
            return "ok"
        record["why"] = "success with a wrong file (%d bytes, %d sent)" % (len(got), len(content))
        _, _, crc, _, block = self.mode
        if crc:
            return "corrupt"
        # The first data packet follows ENQ (0), the parameters (1) and their reply (2) and the
        # request (3); without Quick B there is no parameter exchange.
        first = 2 if self.mode[0] == "simple-511" else 4
        blind = blind_explained(content, got, block, first)
        if blind is None:
            return "corrupt"
        record["blind_packets"] = blind
        return "blind"

    def close(self):
        # ESC quits the terminal; should kivo have taken stray host bytes for an exchange, the
        # first ESC aborts that (its failure packet may wait out its own limit) and a later one
        # quits.
        deadline = time.monotonic() + QUIT_BOUND
        ended = None
        while ended is None and time.monotonic() < deadline:
            self.kivo.type(b"\x1b")
            ended = self.kivo.wait_exit(1)
        errors = self.kivo.errors.decode("latin-1")
        self.kivo.close()
        for p in (self.host, self.emu):
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.read_logs()
        self.host.stderr.close()
        self.emu.stderr.close()
        self.emu.stdout.close()
        return ended, errors


def run_session(build, index, seed, count, quick):
    rng = random.Random(seed * 1000003 + index)
    mode = MODES[index % len(MODES)]
    model = fault_model(rng, quick)
    rate = rng.choice((460800, 0) if quick else (115200, 460800, 0))
    sizes = file_sizes(rng, count, quick)
    out = {"index": index, "mode": mode[0], "model": model, "rate": rate, "transfers": [],
           "problems": []}
    session = Session(build, mode, model, seed * 7919 + index, rate)
    try:
        if not session.wait(lambda: PROMPT in session.kivo.screen, 15):
            out["problems"].append("no prompt from the host at the start")
            return out
        for k, size in enumerate(sizes):
            direction = "download" if k % 2 == 0 else "upload"
            name = "%s%d.bin" % (direction[0], k)
            record = session.transfer(direction, name, rng.randbytes(size))
            out["transfers"].append(record)
            if VERBOSE:
                print("session %d: %r" % (index, record), file=sys.stderr, flush=True)
            if record["result"] == "hung":
                break
    finally:
        ended, errors = session.close()
    if sanitizer_report(errors) or (errors and "line lost" not in errors):
        out["problems"].append("kivo's standard error: " + errors[-2000:])
    if ended is None:
        out["problems"].append("ESC did not end kivo within %d s" % QUIT_BOUND)
    elif ended[:2] != (0, 0):
        out["problems"].append("kivo ended with %r" % (ended[:2],))
    return out


# ---- the whole soak --------------------------------------------------------------------------

def summarise(sessions):
    rows = {}
    totals = {"ok": 0, "failed": 0, "blind": 0, "corrupt": 0, "hung": 0}
    blind_packets = 0
    faults = dict.fromkeys(FAULT_FIELDS + ("accepted",), 0)
    simple_faults = dict.fromkeys(FAULT_FIELDS + ("accepted",), 0)
    for s in sessions:
        for t in s["transfers"]:
            key = (t["mode"], t["direction"])
            row = rows.setdefault(key, dict.fromkeys(totals, 0))
            row[t["result"]] += 1
            totals[t["result"]] += 1
            blind_packets += t.get("blind_packets", 0)
            for k, v in t.get("faults", {}).items():
                faults[k] += v
                if t["mode"].startswith("simple"):
                    simple_faults[k] += v
    return rows, totals, blind_packets, faults, simple_faults


def print_report(sessions, seconds, out):
    rows, totals, blind_packets, faults, simple_faults = summarise(sessions)
    n = sum(totals.values())
    print("%d transfers in %d sessions, %.0f s" % (n, len(sessions), seconds), file=out)
    print("%-16s %-9s %5s %6s %5s %7s %4s" % ("mode", "direction", "ok", "failed", "blind",
                                              "corrupt", "hung"), file=out)
    for (mode, direction), r in sorted(rows.items()):
        print("%-16s %-9s %5d %6d %5d %7d %4d" % (mode, direction, r["ok"], r["failed"],
                                                  r["blind"], r["corrupt"], r["hung"]), file=out)
    print("%-26s %5d %6d %5d %7d %4d" % ("total", totals["ok"], totals["failed"],
                                         totals["blind"], totals["corrupt"], totals["hung"]),
          file=out)
    per = faults["accepted"] or 1
    print("line faults: %s over %d bytes (%.2e faults a byte)" % (
        ", ".join("%d %s" % (faults[k], k) for k in FAULT_FIELDS), faults["accepted"],
        sum(faults[k] for k in FAULT_FIELDS) / per), file=out)
    print("simple checksum: %d damaged packets accepted unseen, in %d transfers, under %s "
          "over %d bytes" % (blind_packets, totals["blind"], ", ".join(
              "%d %s" % (simple_faults[k], k) for k in FAULT_FIELDS), simple_faults["accepted"]),
          file=out)
    backs = sorted(t["back_after"] for s in sessions for t in s["transfers"]
                   if t["result"] == "failed" and "back_after" in t)
    if backs:
        print("after a failed transfer kivo was back in its terminal within %.0f s at most "
              "(median %.0f s)" % (backs[-1], backs[len(backs) // 2]), file=out)
    for s in sessions:
        for p in s["problems"]:
            print("session %d (%s): %s" % (s["index"], s["mode"], p), file=out)
        for t in s["transfers"]:
            if t["result"] in ("corrupt", "hung"):
                print("session %d (%s): %s of %d bytes %s: %s" % (
                    s["index"], s["mode"], t["direction"], t["size"], t["result"],
                    t.get("why", "")), file=out)
    return totals


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--transfers", type=int, default=240)
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--quick", action="store_true", help="the short subset that CTest runs")
    ap.add_argument("--json", help="write every transfer's record here")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.quick:
        args.transfers = min(args.transfers, 60)
    os.environ.setdefault("KIVO", os.path.join(args.build, "platform", "linux", "kivo"))

    per_session = 10
    count = (args.transfers + per_session - 1) // per_session
    started = time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run_session, args.build, i, args.seed,
                               min(per_session, args.transfers - i * per_session), args.quick)
                   for i in range(count)]
        sessions = [f.result() for f in futures]
    totals = print_report(sessions, time.monotonic() - started, sys.stdout)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(sessions, f, indent=1)
    problems = any(s["problems"] for s in sessions)
    # The plain closing line that test runners read.
    bad = totals["corrupt"] + totals["hung"] + (1 if problems else 0)
    print("soak: %d passed, %d failed" % (totals["ok"] + totals["failed"] + totals["blind"], bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
