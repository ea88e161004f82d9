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

and prints, as Markdown, for each case: bytes a second, efficiency (bytes a second over the
line's 1/10 of its bit rate) and the ratios KIVO download / peer and KIVO upload / peer; each
figure is the median of --runs runs, and every received file is compared byte for byte with
the one sent (cmp). A run that fails or damages its file is listed and left out of the median.

Timing. A transfer's time runs from the moment it is asked for to the moment the sender knows
that the receiver has it all, which in every protocol here comes last: for KIVO from typing the
command to the later of kivo's "Transfer successfully completed!" and kivo-host's report (the
sender's is the later: it follows the receiver's last acknowledgement); for the others from
starting the sender (the receiver is already waiting) to the sender's exit, after the
receiver's last word (rz's ZFIN, Kermit's acknowledgement of its B packet). The receiver must
then end within LINGER seconds, or it is stopped and noted. That happens to rz now and then:
sz writes its last "OO" and at once flushes its line, and on a pty a flush throws away what the
far end has not read yet, so rz may never see the "OO" and would wait three 10-second time-outs
for it, though it closed the complete file before its last ZFIN. Every file is still checked.

CPU. With no rate limit, CPU seconds per MiB of each side come from wait4() of each process;
for KIVO these processes live for the one transfer, so their start-up is counted too.

The bound of the B protocol on a line with delay. A data packet on the line is DLE 'B', the
sequence digit, the type 'N', the 1024 data bytes with the six masked values (ETX ENQ DLE XON
XOFF NAK) doubled, ETX and the two CRC bytes, each doubled if masked: P bytes, counted exactly
for the file sent (its blocks, their sequence digits and CRCs), taking P_time = 10 P / rate on
the wire. The ceiling without delay is then data bytes / line bytes (about 0.970 for random
data, 0.993 for text with no control characters). With a window of two, the sender may start
packet k+2 only when the acknowledgement of packet k (DLE and a digit: ack_time = 20 / rate)
has come back, and the receiver sends it when the last byte of packet k has arrived, one-way
delay d after it left. With RTT = 2d:

    start(k+1) >= end(k) = start(k) + P_time            (one wire)
    start(k+2) >= end(k) + d + ack_time + d = start(k) + P_time + RTT + ack_time

so when RTT + ack_time > P_time the window, not the wire, sets the pace: two packets leave in
every P_time + RTT + ack_time, and

    bound = min(1, 2 P_time / (P_time + RTT + ack_time)) x ceiling.

This is the steady state of the data phase. A whole transfer also pays fixed round trips (the
command's echo, ENQ and its reply, the parameter packet, the request, the closing packet and
its acknowledgement), which the table of fixed costs (a 1-byte file) shows for every protocol;
the figure beside the bound with those taken out is the data phase alone.
"""

import argparse
import binascii
import concurrent.futures
import dataclasses
import os
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MASKED = frozenset((0x03, 0x05, 0x10, 0x11, 0x13, 0x15))
BLOCK = 1024            # Quick B blocks, as kivo-host offers them by default (--block 8)
FIRST_DATA_SEQ = 4      # kivo-host numbers: ENQ resets to 0, '+' is 1 and 2, the request 3
LINGER = 2.0            # seconds a receiver may take to end after its sender
MIB = 1 << 20
COMPLETED = b"Transfer successfully completed!"
HOST_REPORT = re.compile(r'kivo-host: (download|upload) "(.*)": (\d+) bytes in [\d.]+ s, '
                         r'\d+ bytes/s: (.*)$')


# ---- Test files -------------------------------------------------------------------------------

WORDS = ("the of and to in is that it was for on are as with his they at be this from have or by "
         "one had not but what all were when we there can an your which their said if do will "
         "each about how up out them then she many some so these would other into has more her "
         "two like him see time could no make than first been its who now people my made over "
         "did down only way find use may water long little very after words called just where "
         "most know get through back much go good new write our me man too any day same right "
         "look think also around another came come work three word must because does part line "
         "modem host file packet block transfer terminal serial board message door").split()


def text_bytes(size, seed):
    """Plain text of lines up to 72 characters, LF line ends, no other control characters."""
    rng = random.Random(seed)
    out, total = [], 0
    while total < size:
        words, length = [], 0
        while length < 60:
            w = rng.choice(WORDS)
            words.append(w)
            length += len(w) + 1
        line = (" ".join(words).capitalize() + ".\n").encode()
        out.append(line)
        total += len(line)
    return b"".join(out)[:size]


def make_file(path, kind, size, seed):
    data = text_bytes(size, seed) if kind == "text" else random.Random(seed).randbytes(size)
    path.write_bytes(data)
    return path


# ---- The B protocol's own figures --------------------------------------------------------------

def b_line_bytes(data):
    """Bytes that the data packets of `data` take on the line, counted exactly, and their count."""
    total, packets = 0, 0
    for i in range(0, len(data), BLOCK):
        block = data[i:i + BLOCK]
        seq = (FIRST_DATA_SEQ + packets) % 10
        crc = binascii.crc_hqx(bytes((0x30 + seq, ord("N"))) + block + b"\x03", 0xFFFF)
        masked = sum(block.count(bytes((m,))) for m in MASKED)
        masked += ((crc >> 8) in MASKED) + ((crc & 0xFF) in MASKED)
        # DLE 'B' digit 'N' ETX and two CRC bytes, the data, and a DLE for each masked byte
        total += 7 + len(block) + masked
        packets += 1
    return total, packets


def b_bound(data, rate, delay_ms, window=2):
    line_bytes, packets = b_line_bytes(data)
    ceiling = len(data) / line_bytes
    p_time = 10.0 * line_bytes / packets / rate
    rtt = 2 * delay_ms / 1000.0
    ack_time = 20.0 / rate
    factor = min(1.0, window * p_time / (p_time + rtt + ack_time))
    return dict(ceiling=ceiling, p_bytes=line_bytes / packets, p_time=p_time, rtt=rtt,
                ack_time=ack_time, factor=factor, bound=factor * ceiling)


# ---- Processes -------------------------------------------------------------------------------

class Child:
    """A process whose end time, status and resource use are taken by wait4 in a thread."""

    def __init__(self, argv, **kw):
        self.argv = argv
        self.proc = subprocess.Popen(argv, **kw)
        self.pid = self.proc.pid
        self.started = time.monotonic()
        self.ended = None
        self.status = None
        self.cpu = None
        self._done = threading.Event()
        threading.Thread(target=self._reap, daemon=True).start()

    def _reap(self):
        _, status, usage = os.wait4(self.pid, 0)
        self.ended = time.monotonic()
        self.status = os.waitstatus_to_exitcode(status)
        self.cpu = usage.ru_utime + usage.ru_stime
        self.proc.returncode = self.status  # Popen must not reap it again
        self._done.set()

    def wait(self, timeout):
        return self._done.wait(timeout)

    def running(self):
        return not self._done.is_set()

    def stop(self, sig=signal.SIGTERM, grace=5.0):
        if self.running():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            if not self.wait(grace):
                os.kill(self.pid, signal.SIGKILL)
                self.wait(10)
        return self.status


class Line:
    """lineemu between two ptys; a, b are the slave paths."""

    def __init__(self, tools, rate, delay_ms):
        self.child = Child([tools.lineemu, "--rate", str(rate), "--delay", str(delay_ms)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        text, fd = b"", self.child.proc.stdout.fileno()
        deadline = time.monotonic() + 10
        while text.count(b"\n") < 2 and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.1)[0]:
                chunk = os.read(fd, 256)
                if not chunk:
                    break
                text += chunk
        lines = text.decode().split("\n")
        if len(lines) < 3:
            self.child.stop(signal.SIGKILL)
            raise RuntimeError("lineemu printed no paths: %r" % text)
        self.a, self.b = lines[0], lines[1]
        self.cpu = None

    def close(self):
        if self.cpu is not None:
            return
        self.child.stop()
        err = self.child.proc.stderr.read().decode(errors="replace")
        m = re.search(r"lineemu: cpu user=([\d.]+) sys=([\d.]+)", err)
        self.cpu = float(m.group(1)) + float(m.group(2)) if m else self.child.cpu
        self.child.proc.stdout.close()
        self.child.proc.stderr.close()


class Watch:
    """Reads a pipe in a thread and records when each pattern first appeared."""

    def __init__(self, pipe, patterns, keep=1 << 16):
        self.pipe = pipe
        self.patterns = patterns
        self.seen = {}
        self.tail = b""
        self.keep = keep
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        fd = self.pipe.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            now = time.monotonic()
            with self.cond:
                self.tail = (self.tail + chunk)[-self.keep:]
                for p in self.patterns:
                    if p not in self.seen and re.search(p, self.tail):
                        self.seen[p] = now
                self.cond.notify_all()

    def wait_for(self, patterns, timeout):
        """Waits until one of `patterns` has been seen; returns it, or None at the time limit."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for p in patterns:
                    if p in self.seen:
                        return p
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.5))


def same_file(a, b):
    return Path(b).exists() and subprocess.run(["cmp", "-s", str(a), str(b)]).returncode == 0


# ---- One transfer -----------------------------------------------------------------------------

@dataclasses.dataclass
class Outcome:
    ok: bool
    seconds: float = 0.0
    cpu_sender: float = 0.0
    cpu_receiver: float = 0.0
    cpu_line: float = 0.0
    note: str = ""


def expected_seconds(size, rate):
    return 20.0 + (size * 10.0 / rate * 2.5 if rate else size / 2e6)


def run_kivo(tools, case, path, upload, workdir):
    """One KIVO transfer: kivo-host serves hostdir, kivo runs in clientdir."""
    hostdir, clientdir = workdir / "host", workdir / "client"
    hostdir.mkdir()
    clientdir.mkdir()
    name = path.name
    shutil.copyfile(path, (clientdir if upload else hostdir) / name)
    line = Line(tools, case.rate, case.delay_ms)
    host = kivo = None
    try:
        host = Child([tools.kivo_host, "--line", line.b, "--dir", str(hostdir)],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        host_watch = Watch(host.proc.stderr, [HOST_REPORT.pattern.encode()])
        kivo = Child([tools.kivo, "--com1", line.a, "FULL", "1", str(case.rate or 115200)],
                     cwd=clientdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL)
        done_pats = [re.escape(COMPLETED), rb"\r\n\*\* [^\r\n]* \*\*"]
        kivo_watch = Watch(kivo.proc.stdout, [rb"\r\n> "] + done_pats)
        if kivo_watch.wait_for([rb"\r\n> "], 20) is None:
            return Outcome(False, note="no prompt from kivo-host")
        time.sleep(0.2)  # let the greeting settle, as a user would
        t0 = time.monotonic()
        kivo.proc.stdin.write(("%s %s\r" % ("UPLOAD" if upload else "DOWNLOAD", name)).encode())
        kivo.proc.stdin.flush()
        limit = expected_seconds(case.size, case.rate)
        got = kivo_watch.wait_for(done_pats, limit)
        host_pat = HOST_REPORT.pattern.encode()
        host_got = host_watch.wait_for([host_pat], 10 if got else 1)
        if got != done_pats[0] or host_got is None:
            return Outcome(False, note="kivo: %s; host: %s" % (
                "no end" if got is None else "failure message",
                "no report" if host_got is None else "reported"))
        report = HOST_REPORT.search(host_watch.tail.decode(errors="replace"))
        if report is None or report.group(4) != "ok":
            return Outcome(False, note="host: " + (report.group(4) if report else "?"))
        end = max(kivo_watch.seen[done_pats[0]], host_watch.seen[host_pat])
        seconds = end - t0
        kivo.proc.stdin.write(b"\x1b")  # ESC, alone: kivo quits
        kivo.proc.stdin.flush()
        if not kivo.wait(10):
            kivo.stop()
        host.stop()
        received = (hostdir if upload else clientdir) / name
        if not same_file(path, received):
            return Outcome(False, note="file differs")
        sender, receiver = (kivo, host) if upload else (host, kivo)
        line.close()
        return Outcome(True, seconds, sender.cpu, receiver.cpu, line.cpu)
    finally:
        for c in (kivo, host):
            if c is not None:
                if c.proc.stdin:
                    try:
                        c.proc.stdin.close()
                    except OSError:
                        pass
                c.stop()
        line.close()


def kermit_argv(tools, line, rate, action):
    # FAST, and none of the conveniences that cost time on every run: no delay before the
    # first packet, no auto-upload string (and the pause after it), no hang-up (and its pause)
    # at the end.
    settings = ["set line " + line, "set speed %d" % (rate or 115200), "set carrier-watch off",
                "set flow-control none", "fast", "set delay 0", "set protocol kermit {} {} {}",
                "set exit hangup off", "set file type binary", "set transfer display none",
                action, "exit \\v(status)"]
    return [tools.kermit, "-Y", "-B", "-H", "-C", ", ".join(settings)]


def run_peer(tools, case, path, proto, workdir):
    """One transfer with sz/rz, C-Kermit or G-Kermit: sender on side A, receiver on side B."""
    senddir, recvdir = workdir / "send", workdir / "recv"
    senddir.mkdir()
    recvdir.mkdir()
    src = senddir / path.name
    shutil.copyfile(path, src)
    line = Line(tools, case.rate, case.delay_ms)
    fds, children = [], []
    logs = open(workdir / "peer.log", "wb")
    try:
        def start(argv, side, cwd):
            if proto == "ckermit":
                return Child(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=logs, stderr=logs)
            # Two opens, as a shell's "< line > line" makes them: a program that makes its
            # input non-blocking must not make its output so too (G-Kermit then spins on it).
            fd_in = os.open(side, os.O_RDONLY | os.O_NOCTTY)
            fd_out = os.open(side, os.O_WRONLY | os.O_NOCTTY)
            fds.extend((fd_in, fd_out))
            return Child(argv, cwd=cwd, stdin=fd_in, stdout=fd_out, stderr=logs)

        if proto == "zmodem":
            recv_argv, send_argv = [tools.rz, "-b", "-q"], [tools.sz, "-b", "-q", src.name]
        elif proto == "ckermit":
            recv_argv = kermit_argv(tools, line.b, case.rate, "receive")
            send_argv = kermit_argv(tools, line.a, case.rate, "send " + src.name)
        else:
            recv_argv, send_argv = [tools.gkermit, "-i", "-q", "-r"], [
                tools.gkermit, "-i", "-q", "-s", src.name]
        receiver = start(recv_argv, line.b, recvdir)
        children.append(receiver)
        time.sleep(0.3)  # the receiver is waiting, as kivo is before a command
        t0 = time.monotonic()
        sender = start(send_argv, line.a, senddir)
        children.append(sender)
        limit = expected_seconds(case.size, case.rate)
        if not sender.wait(limit):
            return Outcome(False, note="sender did not end")
        note = ""
        if not receiver.wait(LINGER):
            receiver.stop()
            note = "receiver stopped %.0f s after its sender" % LINGER
        if sender.status != 0:
            return Outcome(False, note="sender status %s" % sender.status)
        if not same_file(path, recvdir / path.name):
            return Outcome(False, note="file differs")
        line.close()
        return Outcome(True, sender.ended - t0, sender.cpu, receiver.cpu, line.cpu, note)
    finally:
        for c in children:
            c.stop()
        for fd in fds:
            os.close(fd)
        logs.close()
        line.close()


def run_bare(tools, case, path, workdir):
    """The line alone: the file's bytes written into side A as fast as it takes them."""
    data = path.read_bytes()
    line = Line(tools, case.rate, case.delay_ms)
    a = os.open(line.a, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    b = os.open(line.b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        time.sleep(0.05)  # the emulator notices both sides opened
        got, sent = bytearray(), 0
        t0 = time.monotonic()
        deadline = t0 + expected_seconds(case.size, case.rate)
        while len(got) < len(data) and time.monotonic() < deadline:
            r, w, _ = select.select([b], [a] if sent < len(data) else [], [], 0.5)
            if w:
                sent += os.write(a, data[sent:sent + 65536])
            if r:
                got += os.read(b, 1 << 20)
        seconds = time.monotonic() - t0
    finally:
        os.close(a)
        os.close(b)
        line.close()
    if bytes(got) != data:
        return Outcome(False, note="bytes differ")
    return Outcome(True, seconds, cpu_line=line.cpu)


def run_idle(tools, seconds, workdir):
    """kivo attached to kivo-host at its prompt, untouched for `seconds`: CPU of each."""
    line = Line(tools, 115200, 0)
    hostdir = workdir / "host"
    hostdir.mkdir()
    host = Child([tools.kivo_host, "--line", line.b, "--dir", str(hostdir)],
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kivo = Child([tools.kivo, "--com1", line.a, "FULL", "1", "115200"], cwd=workdir,
                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        watch = Watch(kivo.proc.stdout, [rb"\r\n> "])
        if watch.wait_for([rb"\r\n> "], 20) is None:
            return Outcome(False, note="no prompt")
        time.sleep(max(0.0, seconds - (time.monotonic() - kivo.started)))
        kivo.proc.stdin.write(b"\x1b")
        kivo.proc.stdin.flush()
        if not kivo.wait(10):
            return Outcome(False, note="kivo did not quit on ESC")
        host.stop()
        line.close()
        return Outcome(kivo.status == 0, kivo.ended - kivo.started, kivo.cpu, host.cpu, line.cpu,
                       "" if kivo.status == 0 else "kivo status %s" % kivo.status)
    finally:
        kivo.proc.stdin.close()
        kivo.stop()
        host.stop()
        line.close()


# ---- The plan --------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Case:
    key: str
    title: str
    rate: int
    delay_ms: float
    kind: str
    size: int
    cpu: bool = False


PROTOCOLS = [
    ("line", "the line alone"),
    ("kivo-down", "KIVO download"),
    ("kivo-up", "KIVO upload"),
    ("zmodem", "ZMODEM (lrzsz sz/rz)"),
    ("ckermit", "C-Kermit (FAST)"),
    ("gkermit", "G-Kermit"),
]
PEERS = ["zmodem", "ckermit", "gkermit"]


def plan(quick):
    k = 1024
    big, small, slow, huge = (32 * k, 32 * k, 8 * k, 2 * MIB) if quick else (
        256 * k, 256 * k, 64 * k, 16 * MIB)

    def size_text(n):
        return "%d MiB" % (n // MIB) if n >= MIB else "%d KiB" % (n // k)

    cases = []
    for delay in (0, 50):
        for kind in ("random", "text"):
            cases.append(Case("115200-d%d-%s" % (delay, kind),
                              "115200 bit/s, %s, %s %s file" % (
                                  "no delay" if delay == 0 else "%d ms each way" % delay,
                                  size_text(big), kind), 115200, delay, kind, big))
    cases.append(Case("9600-random", "9600 bit/s, no delay, %s random file" % size_text(slow),
                      9600, 0, "random", slow))
    cases.append(Case("unlimited-random", "no rate limit, %s random file" % size_text(huge), 0,
                      0, "random", huge, cpu=True))
    fixed = [Case("fixed-d%d" % d, "1-byte file, 115200 bit/s, %s" % (
        "no delay" if d == 0 else "%d ms each way" % d), 115200, d, "random", 1) for d in (0, 50)]
    return cases, fixed


@dataclasses.dataclass
class Tools:
    lineemu: str
    kivo: str
    kivo_host: str
    sz: str
    rz: str
    kermit: str
    gkermit: str


def find_tools(build):
    def built(rel):
        p = build / rel
        return str(p) if p.exists() else None

    return Tools(built("bench/lineemu"), built("platform/linux/kivo"), built("host/kivo-host"),
                 shutil.which("sz"), shutil.which("rz"), shutil.which("kermit"),
                 shutil.which("gkermit"))


def available(tools, proto):
    need = {"line": [tools.lineemu], "kivo-down": [tools.kivo, tools.kivo_host],
            "kivo-up": [tools.kivo, tools.kivo_host], "zmodem": [tools.sz, tools.rz],
            "ckermit": [tools.kermit], "gkermit": [tools.gkermit]}[proto]
    return all(need)


def run_one(tools, case, proto, path, base):
    workdir = Path(tempfile.mkdtemp(prefix="run-", dir=base))
    try:
        if proto == "line":
            return run_bare(tools, case, path, workdir)
        if proto.startswith("kivo"):
            return run_kivo(tools, case, path, proto == "kivo-up", workdir)
        return run_peer(tools, case, path, proto, workdir)
    except Exception as e:  # a broken run is reported, not fatal
        return Outcome(False, note="%s: %s" % (type(e).__name__, e))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# ---- Report ----------------------------------------------------------------------------------

def fmt_ratio(a, b):
    return "%.3f" % (a / b) if a and b else "-"


def median_or_none(values):
    return statistics.median(values) if values else None


class Results:
    def __init__(self):
        self.outcomes = {}  # (case key, proto) -> [Outcome]
        self.lock = threading.Lock()

    def add(self, case, proto, outcome):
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
                   "CPU s/MiB line | KIVO down / it | KIVO up / it | runs (bytes/s) |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---|")
    else:
        out.append("| protocol | bytes/s | efficiency | KIVO down / it | KIVO up / it | "
                   "runs (bytes/s) |")
        out.append("|---|---:|---:|---:|---:|---|")
    mib = case.size / MIB
    for proto, label in PROTOCOLS:
        if proto not in protos:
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
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, shown, cpu("cpu_sender"), cpu("cpu_receiver"), cpu("cpu_line"),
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


def fixed_table(res, fixed, protos):
    out = ["### Fixed cost: seconds to move a 1-byte file at 115200 bit/s", "",
           "| protocol | " + " | ".join(c.title.split(", ")[-1] for c in fixed) + " |",
           "|---|" + "---:|" * len(fixed)]
    for proto, label in PROTOCOLS:
        if proto not in protos or proto == "line":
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
    for kind in ("random", "text"):
        c = by_key.get("115200-d50-" + kind)
        if not c or c.key not in bounds:
            continue
        b = bounds[c.key]["bound"]
        for proto in ("kivo-down", "kivo-up"):
            e = eff(c, proto)
            if not e:
                continue
            line(e / b >= 0.98, "50 ms, %s: %s = %.3f of the B bound (>= 0.98)" % (
                kind, proto, e / b))
            for peer in ("ckermit", "gkermit"):
                p = eff(c, peer)
                if p:
                    line(e > p, "50 ms, %s: %s %.4f ahead of %s %.4f" % (kind, proto, e, peer, p))
    c = by_key.get("unlimited-random")
    if c and "zmodem" in protos:
        z = res.rate(c, "zmodem")
        zg = res.good(c, "zmodem")
        zcpu = median_or_none([o.cpu_sender + o.cpu_receiver for o in zg])
        for proto in ("kivo-down", "kivo-up"):
            r = res.rate(c, proto)
            g = res.good(c, proto)
            if r and z:
                line(r >= z, "no rate limit: %s %.0f bytes/s vs sz/rz %.0f" % (proto, r, z))
            kcpu = median_or_none([o.cpu_sender + o.cpu_receiver for o in g])
            if kcpu is not None and zcpu is not None:
                line(kcpu <= zcpu, "no rate limit: %s CPU %.3f s vs sz/rz %.3f s (both sides)" % (
                    proto, kcpu, zcpu))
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


# ---- Main ------------------------------------------------------------------------------------

def build(build_dir):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j%d" % (os.cpu_count() or 2),
                    "--target", "lineemu", "kivo", "kivo-host"], check=True,
                   stdout=subprocess.DEVNULL)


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
        paced = [(c, p) for c in cases + fixed if c.rate for p in protos for _ in range(runs)
                 if not (p == "line" and c.size == 1)]
        # Longest first, so that the slow line does not finish alone at the end.
        paced.sort(key=lambda cp: -cp[0].size * 10.0 / cp[0].rate)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {pool.submit(run_one, tools, c, p, files[c.key], base): (c, p)
                       for c, p in paced}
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
            report += transfer_table(res, c, protos, bounds)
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
        return 1 if fails else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
