"""The benchmark's process runner: the line emulator, the programs on either side of it, and one
transfer of each protocol, timed and checked. cpu_per_mb.py runs its transfers through it too.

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

Paths: the build directory is made absolute (find_tools), since the programs run in
directories of their own.
"""

import dataclasses
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LINGER = 2.0            # seconds a receiver may take to end after its sender
COMPLETED = b"Transfer successfully completed!"
HOST_SECONDS = re.compile(r" bytes in ([\d.]+) s,")
HOST_REPORT = re.compile(r'(?m)kivo-host\[\d+\]: (download|upload) "(.*)": (\d+) bytes in [\d.]+ s, '
                         r'\d+ bytes/s: (.*)$')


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
        self.sys_cpu = None  # the kernel's part of cpu
        self._done = threading.Event()
        threading.Thread(target=self._reap, daemon=True).start()

    def _reap(self):
        _, status, usage = os.wait4(self.pid, 0)
        self.ended = time.monotonic()
        self.status = os.waitstatus_to_exitcode(status)
        self.cpu = usage.ru_utime + usage.ru_stime
        self.sys_cpu = usage.ru_stime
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

    def __init__(self, tools, rate, delay_ms, error_rate=0.0, seed=1, faults_off=False,
                 trace=None):
        argv = [tools.lineemu, "--rate", str(rate), "--delay", str(delay_ms)]
        if error_rate:
            argv += ["--corrupt", repr(error_rate), "--seed", str(seed)]
            argv += ["--faults-off"] if faults_off else []
        if trace:
            argv += ["--trace", str(trace)]
        self.child = Child(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
        self.accepted = {}

    def switch_faults(self):
        """Faults off if on, on if off (lineemu's SIGUSR2)."""
        os.kill(self.child.pid, signal.SIGUSR2)

    def close(self):
        if self.cpu is not None:
            return
        self.child.stop()
        err = self.child.proc.stderr.read().decode(errors="replace")
        m = re.search(r"lineemu: cpu user=([\d.]+) sys=([\d.]+)", err)
        self.cpu = float(m.group(1)) + float(m.group(2)) if m else self.child.cpu
        # Bytes each way as the programs wrote them (the line's own count).
        self.accepted = {d: int(n) for d, n in re.findall(r"lineemu: (a->b|b->a) accepted=(\d+)",
                                                          err)}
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

    def forget(self):
        """From now on only what comes next counts."""
        with self.cond:
            self.seen = {}
            self.tail = b""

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


@dataclasses.dataclass
class Outcome:
    ok: bool
    seconds: float = 0.0
    cpu_sender: float = 0.0
    cpu_receiver: float = 0.0
    cpu_line: float = 0.0
    note: str = ""
    sys_sender: float = 0.0  # the kernel's part of cpu_sender and cpu_receiver
    sys_receiver: float = 0.0
    wire: int = 0  # bytes the sender put on the line (network lines: TCP payload, telnet form)
    # Noisy lines: data bytes that arrived, complete or not, and over how many seconds; the
    # request (1, or 2 when a failed upload was asked for again) that completed; the longest
    # time without a new acknowledgement (KIVO, from lineemu's trace).
    moved: int = 0
    moved_seconds: float = 0.0
    request: int = 1
    longest_gap: float = None
    seed: int = 0  # the line's seed (noisy cases)


def expected_seconds(size, rate, error_rate=0.0, delay_ms=0.0):
    # A damaged line may take several times the file's own time before its transfer ends, and
    # a delayed one a round trip for every two 1 KiB packets, or every one at worst.
    factor = 6.0 if error_rate else 2.5
    return 20.0 + (size * 10.0 / rate * factor if rate else size / 2e6) + (
        size / 1024.0 * 2 * delay_ms / 1000.0)


def trace_bytes(text):
    """The bytes of one --trace line's field: printable ASCII as itself, the rest as \\xHH."""
    out, i = bytearray(), 0
    while i < len(text):
        if text.startswith("\\x", i):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(ord(text[i]))
            i += 1
    return bytes(out)


def longest_ack_gap(trace, way, start):
    """The longest time, in seconds, between two new acknowledgements (DLE and a digit other
    than the last one's) delivered in direction `way` after `start` seconds of the trace."""
    times, last, held = [], None, b""
    try:
        lines = Path(trace).read_text(errors="replace").splitlines()
    except OSError:
        return None
    for line in lines:
        parts = line.split(" ", 3)
        if len(parts) < 4 or parts[1] != way or float(parts[0]) < start:
            continue
        data = held + trace_bytes(parts[3])
        for i in range(len(data) - 1):
            if data[i] == 0x10 and 0x30 <= data[i + 1] <= 0x39 and data[i + 1] != last:
                last = data[i + 1]
                times.append(float(parts[0]))
        held = data[-1:]
    if len(times) < 2:
        return None
    return max(b - a for a, b in zip(times, times[1:]))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=10):
    """Whether something listens on the loopback port, seen in the kernel's table (a probe
    connection would be taken by the one-connection bridge)."""
    wanted = "0100007F:%04X" % port
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as table:
            if any(f[1] == wanted and f[3] == "0A" for f in (l.split() for l in table)
                   if len(f) > 3):
                return True
        time.sleep(0.02)
    return False


def open_network_line(tools, line, via, hostdir, children):
    """kivo-host and kivo over TCP with the emulated line in the middle: kivo connects to a
    socat that carries the connection onto side A; side B is carried by another socat to
    kivo-host --listen (with --telnet for via "telnet"). The telnet bytes (IAC doubled,
    negotiation) cross the paced line as they would cross a modem's. Returns kivo's LINE and
    kivo-host's Child."""
    host = Child([tools.kivo_host, "--listen", "127.0.0.1:0", "--dir", str(hostdir)] +
                 (["--telnet"] if via == "telnet" else []),
                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    children.append(host)
    address = host.proc.stdout.readline().decode().strip()
    children.append(Child(["socat", "FILE:%s,raw,echo=0" % line.b, "TCP:" + address],
                          stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    port = free_port()
    children.append(Child(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                           "FILE:%s,raw,echo=0" % line.a],
                          stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if not wait_listening(port):
        raise RuntimeError("socat did not listen on %d" % port)
    return "%s:127.0.0.1:%d" % (via, port), host


def run_kivo(tools, case, path, upload, workdir, via=None):
    """One KIVO transfer: kivo-host serves hostdir, kivo runs in clientdir. via: None for the
    ptys of the line itself, "tcp" or "telnet" for a network line across it."""
    hostdir, clientdir = workdir / "host", workdir / "client"
    hostdir.mkdir()
    clientdir.mkdir()
    name = path.name
    shutil.copyfile(path, (clientdir if upload else hostdir) / name)
    noisy = bool(case.error_rate)
    trace = workdir / "line.trace" if noisy else None
    # A noisy line is clean while commands are typed: the damage is for the transfer.
    line = Line(tools, case.rate, case.delay_ms, case.error_rate, case.seed,
                faults_off=True, trace=trace)
    host = kivo = None
    bridges = []
    try:
        if via is None:
            kivo_line = line.a
            host = Child([tools.kivo_host, "--line", line.b, "--dir", str(hostdir)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
        else:
            kivo_line, host = open_network_line(tools, line, via, hostdir, bridges)
        host_watch = Watch(host.proc.stderr, [HOST_REPORT.pattern.encode()])
        kivo = Child([tools.kivo, "--com1", kivo_line, "FULL", "1", str(case.rate or 115200)],
                     cwd=clientdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL)
        done_pats = [re.escape(COMPLETED), rb"\r\n\*\* [^\r\n]* \*\*"]
        kivo_watch = Watch(kivo.proc.stdout, [rb"\r\n> "] + done_pats)
        if kivo_watch.wait_for([rb"\r\n> "], 20) is None:
            return Outcome(False, note="no prompt from kivo-host")
        time.sleep(0.2)  # let the greeting settle, as a user would
        host_pat = HOST_REPORT.pattern.encode()
        requests = 2 if noisy and upload and case.second_request else 1
        for request in range(1, requests + 1):
            t0 = time.monotonic()
            kivo.proc.stdin.write(("%s %s\r" % ("UPLOAD" if upload else "DOWNLOAD",
                                                 name)).encode())
            kivo.proc.stdin.flush()
            if noisy:
                time.sleep(0.05)  # the command has crossed the line
                line.switch_faults()
            limit = expected_seconds(case.size, case.rate, case.error_rate, case.delay_ms)
            got = kivo_watch.wait_for(done_pats, limit)
            # A host still reading when the terminal gave up its upload waits out its reader's
            # limits on a silent line, about two minutes, before it reports.
            host_got = host_watch.wait_for([host_pat], 10 if got == done_pats[0] else (
                150 if request < requests else 1))
            if noisy:
                line.switch_faults()
            report = HOST_REPORT.search(host_watch.tail.decode(errors="replace"))
            moved = int(report.group(3)) if report else 0
            moved_s = float(HOST_SECONDS.search(report.group(0)).group(1)) if report else 0.0
            gap = longest_ack_gap(trace, "a->b" if not upload else "b->a",
                                  t0 - line.child.started) if noisy else None
            failed = None
            if got != done_pats[0] or host_got is None:
                failed = "kivo: %s; host: %s" % ("no end" if got is None else "failure message",
                                                 "no report" if host_got is None else "reported")
            elif report is None or report.group(4) != "ok":
                failed = "host: " + (report.group(4) if report else "?")
            if failed is None:
                break
            if request == requests:
                return Outcome(False, note=failed, moved=moved, moved_seconds=moved_s,
                               request=request, longest_gap=gap)
            # Ask again in the same session, once the host's prompt is back.
            kivo_watch.forget()
            host_watch.forget()
            if kivo_watch.wait_for([rb"\r\n> "], 60) is None:
                return Outcome(False, note=failed + "; no prompt after it", moved=moved,
                               moved_seconds=moved_s, request=request, longest_gap=gap)
            time.sleep(0.2)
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
        for c in bridges:
            c.stop()
        line.close()
        return Outcome(True, seconds, sender.cpu, receiver.cpu, line.cpu,
                       wire=line.accepted.get("b->a" if not upload else "a->b", 0),
                       sys_sender=sender.sys_cpu, sys_receiver=receiver.sys_cpu,
                       moved=case.size, moved_seconds=seconds, request=request,
                       longest_gap=gap)
    finally:
        for c in [kivo, host] + bridges:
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
    """One transfer with sz/rz, C-Kermit, G-Kermit or the ping-pong pair: sender on side A,
    receiver on side B."""
    senddir, recvdir = workdir / "send", workdir / "recv"
    senddir.mkdir()
    recvdir.mkdir()
    src = senddir / path.name
    shutil.copyfile(path, src)
    line = Line(tools, case.rate, case.delay_ms, case.error_rate, case.seed)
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
        elif proto == "pingpong":
            recv_argv = [tools.pingpong, "receive", path.name]
            send_argv = [tools.pingpong, "send", src.name]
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
        limit = expected_seconds(case.size, case.rate, case.error_rate, case.delay_ms)

        def failed(note):
            # What arrived, for a noisy line's goodput of a transfer that did not complete.
            got = recvdir / path.name
            seconds = (sender.ended or time.monotonic()) - t0
            return Outcome(False, note=note, moved=got.stat().st_size if got.exists() else 0,
                           moved_seconds=seconds)

        if not sender.wait(limit):
            return failed("sender did not end")
        note = ""
        if not receiver.wait(LINGER):
            receiver.stop()
            note = "receiver stopped %.0f s after its sender" % LINGER
        if sender.status != 0:
            return failed("sender status %s" % sender.status)
        if not same_file(path, recvdir / path.name):
            return failed("file differs")
        line.close()
        return Outcome(True, sender.ended - t0, sender.cpu, receiver.cpu, line.cpu, note,
                       sys_sender=sender.sys_cpu, sys_receiver=receiver.sys_cpu,
                       moved=case.size, moved_seconds=sender.ended - t0)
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
        deadline = t0 + expected_seconds(case.size, case.rate, 0.0, case.delay_ms)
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


# ---- The programs ----------------------------------------------------------------------------

@dataclasses.dataclass
class Tools:
    lineemu: str
    kivo: str
    kivo_host: str
    sz: str
    rz: str
    kermit: str
    gkermit: str
    pingpong: str


def find_tools(build):
    build = Path(build).resolve()

    def built(rel):
        p = build / rel
        return str(p) if p.exists() else None

    return Tools(built("bench/lineemu"), built("platform/linux/kivo"), built("host/kivo-host"),
                 shutil.which("sz"), shutil.which("rz"), shutil.which("kermit"),
                 shutil.which("gkermit"), built("bench/pingpong"))


def available(tools, proto):
    need = {"line": [tools.lineemu], "kivo-down": [tools.kivo, tools.kivo_host],
            "kivo-up": [tools.kivo, tools.kivo_host], "zmodem": [tools.sz, tools.rz],
            "ckermit": [tools.kermit], "gkermit": [tools.gkermit],
            "pingpong": [tools.pingpong]}[proto]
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


def build(build_dir):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j%d" % min(6, os.cpu_count() or 2),
                    "--target", "lineemu", "pingpong", "kivo", "kivo-host"], check=True,
                   stdout=subprocess.DEVNULL)
