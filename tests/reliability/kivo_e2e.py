"""The real kivo under pseudo-terminals, and a host that speaks the B protocol to it, for the
reliability tests.

Kivo runs in a fresh temporary directory with its console on a pty of its own (the controlling
terminal of a new session), standard error on a pipe, and COM1 on a second pty whose master the
test holds: the test is the user on the console and the host on the line. Every wait here is
bounded and returns what it found; the tests assert. A Kivo that is still running when the
test is done is killed and reaped.

The host frames its packets and reads kivo's with tests/support/bproto.py, the protocol's line
form written apart from the C++ code.
"""

import ctypes
import os
import platform
import pty
import struct
import select
import shutil
import socket
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty
import fcntl

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import bproto  # noqa: E402
from bproto import DLE, ENQ, ETX, NAK, Parser  # noqa: E402

# System call numbers that differ between architectures, for syscall_fails.
SYSCALL_NUMBERS = {
    "x86_64": {"eventfd2": 290, "epoll_create1": 291, "ioctl": 16},
    "aarch64": {"eventfd2": 19, "epoll_create1": 20, "ioctl": 29},
}
TCSETS2 = 0x402C542B  # the ioctl that sets a tty's settings, rate and all


def syscall_number(name):
    """The number of system call `name` on this machine, or None where the table has none."""
    return SYSCALL_NUMBERS.get(platform.machine(), {}).get(name)


def syscall_fails(number, error, arg1=None):
    """In the child before exec: a seccomp filter under which system call `number` (with its
    second argument `arg1`, when given: an ioctl's request) fails with `error` and every other
    call is let through, as a kernel or a device short of something would."""
    libc = ctypes.CDLL(None, use_errno=True)
    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET
    fail, allow = (ret, 0, 0, 0x00050000 | error), (ret, 0, 0, 0x7FFF0000)  # SECCOMP_RET_*
    if arg1 is None:
        program = [(ld, 0, 0, 0), (jeq, 0, 1, number), fail, allow]  # 0: seccomp_data.nr
    else:  # 24: the low half of args[1]
        program = [(ld, 0, 0, 0), (jeq, 0, 3, number), (ld, 0, 0, 24), (jeq, 0, 1, arg1),
                   fail, allow]
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in program))

    class Fprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = Fprog(len(program), ctypes.cast(code, ctypes.c_void_p))
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if (libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0 or
            libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(fprog), 0, 0) != 0):
        raise OSError(ctypes.get_errno(), "seccomp filter not installed")


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                   "WARNING: ThreadSanitizer", "SUMMARY: ")


def kivo_path():
    return os.environ.get("KIVO", os.path.join(os.getcwd(), "kivo"))


def sanitizer_report(text):
    return any(mark in text for mark in SANITIZER_MARKS)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Kivo:
    """One run of kivo: console and line on ptys, in a fresh directory below `root`. line:
    "pty" (a pty of the test's), "tcp" (a loopback connection that the test accepts), or the
    path of a tty that something else plays (then the test holds no end of it)."""

    def __init__(self, args=(), preexec=None, line="pty"):
        self.root = tempfile.mkdtemp(prefix="kivo-rel-")
        self.dir = os.path.join(self.root, "work")
        os.mkdir(self.dir)
        self.console_master, self.console_slave = pty.openpty()
        self.console_before = termios.tcgetattr(self.console_slave)
        self.line_master = self.line_slave = None
        self.socket = listener = None
        if line == "tcp":  # the test is a TCP-serial bridge that kivo connects to
            listener = socket.create_server(("127.0.0.1", 0))
            line = "tcp:127.0.0.1:%d" % listener.getsockname()[1]
        elif line == "pty":
            self.line_master, self.line_slave = pty.openpty()
            tty.setraw(self.line_master)
            self.line_before = termios.tcgetattr(self.line_slave)
            line = os.ttyname(self.line_slave)
        self.screen = bytearray()
        self.line = bytearray()
        self.sent = bytearray()
        self.errors = bytearray()
        self.parser = Parser()
        self.exit = None  # (status, signal, cpu seconds) once reaped

        def child_setup():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if preexec is not None:
                preexec()

        self.proc = subprocess.Popen(
            [kivo_path(), "--com1", line, *args], cwd=self.dir, stdin=self.console_slave,
            stdout=self.console_slave, stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=child_setup, close_fds=True)
        os.set_blocking(self.proc.stderr.fileno(), False)
        if listener is not None:
            listener.settimeout(10)
            try:
                self.socket, _ = listener.accept()
                self.line_master = self.socket.fileno()
            finally:
                listener.close()
        for fd in (self.console_master, self.line_master):
            if fd is not None:
                os.set_blocking(fd, False)

    # ---- moving bytes

    def pump(self, timeout):
        """One round: waits at most `timeout` seconds for output, then takes all there is."""
        fds = [fd for fd in (self.console_master, self.line_master,
                             self.proc.stderr.fileno()) if fd is not None and fd >= 0]
        ready, _, _ = select.select(fds, [], [], max(0.0, timeout))
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:  # EIO: the other side of a pty is gone
                data = b""
            if fd == self.console_master:
                self.screen += data
            elif fd == self.line_master:
                self.line += data
                self.parser.feed(data)
            else:
                self.errors += data
        if not ready:
            time.sleep(0)
        return bool(ready)

    def type(self, keys):
        os.write(self.console_master, keys)

    def send(self, data):
        view = memoryview(data)
        deadline = time.monotonic() + 10
        while view and time.monotonic() < deadline:
            try:
                n = os.write(self.line_master, view)
                self.sent += view[:n]
                view = view[n:]
            except BlockingIOError:
                self.pump(0.005)

    def wait(self, predicate, timeout):
        """Pumps until predicate() holds or the time is up; returns whether it held."""
        deadline = time.monotonic() + timeout
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0 or self.exit is not None:
                return predicate()
            self.pump(min(left, 0.05))
            self.poll_exit()
        return True

    def wait_screen(self, text, timeout=10):
        return self.wait(lambda: text in self.screen, timeout)

    # ---- the end

    def poll_exit(self):
        if self.exit is None:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid != 0:
                self._reaped(status, usage)
        return self.exit

    def _reaped(self, status, usage):
        self.proc.returncode = 0  # reaped here; keeps Popen from waiting again
        cpu = usage.ru_utime + usage.ru_stime
        if os.WIFEXITED(status):
            self.exit = (os.WEXITSTATUS(status), 0, cpu)
        else:
            self.exit = (None, os.WTERMSIG(status), cpu)
        for _ in range(20):  # what is still in the pipes and ptys
            if not self.pump(0.01):
                break

    def wait_exit(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.poll_exit() is None and time.monotonic() < deadline:
            self.pump(0.02)
        return self.exit

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def close(self):
        if self.exit is None:
            try:
                os.kill(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _, status, usage = os.wait4(self.proc.pid, 0)
            self._reaped(status, usage)
        self.proc.stderr.close()
        if self.socket is not None:
            self.socket.close()
            self.line_master = -1
        for fd in (self.console_master, self.console_slave, self.line_master, self.line_slave):
            if fd is not None and fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
        shutil.rmtree(self.root, ignore_errors=True)

    def close_line_master(self):
        """The far end of the line goes away: the pty master closed, or the TCP peer gone."""
        if self.socket is not None:
            self.socket.close()
            self.socket = None
        else:
            os.close(self.line_master)
        self.line_master = -1

    def console_now(self):
        return termios.tcgetattr(self.console_slave)

    def line_now(self):
        return termios.tcgetattr(self.line_slave)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Host:
    """The host's side of the protocol against one Kivo, stop-and-wait: each packet is sent,
    then its acknowledgement awaited, resent on NAK or silence."""

    RETRIES = 10
    WAIT = 4.0  # seconds for one answer; kivo's own read waits 200 ticks, about 11 s

    def __init__(self, kivo):
        self.k = kivo
        self.crc = False
        self.seq = 0
        self.seen = 0  # units of the parser already looked at

    def next_unit(self, timeout):
        deadline = time.monotonic() + timeout
        while self.seen >= len(self.k.parser.units):
            left = deadline - time.monotonic()
            if left <= 0 or self.k.poll_exit() is not None:
                return None
            self.k.pump(min(left, 0.05))
        self.seen += 1
        return self.k.parser.units[self.seen - 1]

    def skip_pending(self):
        self.k.pump(0.05)
        self.seen = len(self.k.parser.units)

    def enq(self):
        """ENQ; True once kivo has given its ENQ reply."""
        self.skip_pending()
        start = len(self.k.line)
        self.k.send(bytes([ENQ]))
        self.seq, self.crc, self.k.parser.crc = 0, False, False
        ok = self.k.wait(lambda: b"\x10+\x100" in self.k.line[start:], 5)
        self.seen = len(self.k.parser.units)
        return ok

    def negotiate(self, crc=True, send_ahead=False, units=8):
        """ENQ, the host's parameter packet, kivo's reply acknowledged. True when done."""
        if not self.enq():
            return False
        body = b"+" + bytes([1, 1 if send_ahead else 0, units, 1 if crc else 0])  # bytes 1..4
        self.seq = 1
        answer = self.exchange(bproto.packet(1, body, False), reply_type=ord("+"))
        if answer is None:
            return False
        self.k.send(bproto.ack(answer))
        self.seq = answer
        self.crc = self.k.parser.crc = crc
        return True

    def send_packet(self, body):
        self.seq = (self.seq + 1) % 10
        return self.exchange(bproto.packet(self.seq, body, self.crc))

    def exchange(self, frame, reply_type=None):
        """Sends a frame until kivo acknowledges it (result: that number) or, with reply_type,
        answers with a packet of that type (its number). A failure packet from kivo is
        acknowledged and gives 'F' + code. None when kivo never answers."""
        for _ in range(self.RETRIES):
            self.k.send(frame)
            deadline = time.monotonic() + self.WAIT
            while time.monotonic() < deadline:
                u = self.next_unit(deadline - time.monotonic())
                if u is None:
                    break
                if u[0] == "packet" and u[3]:
                    if u[2][:1] == b"F":
                        self.k.send(bproto.ack(u[1]))
                        self.seq = u[1]
                        return "F" + u[2][1:2].decode("latin-1")
                    if reply_type is not None and u[2][:1] == bytes([reply_type]):
                        return u[1]
                if u[0] == "ack" and reply_type is None and u[1] == self.seq:
                    return u[1]
                if u[0] == "nak":
                    break
            if self.k.poll_exit() is not None:
                return None
        return None

    def download(self, name, data, block=1024, stop_after=None, on_block=None):
        """The host sends `data` as file `name`. Result: 'ok', 'F' + code, 'stopped' (after
        `stop_after` blocks, with the transfer left open) or None (kivo stopped answering)."""
        r = self.send_packet(b"TDB" + name)
        if r is None or isinstance(r, str):
            return r
        for k, at in enumerate(range(0, len(data), block)):
            if stop_after is not None and k == stop_after:
                return "stopped"
            r = self.send_packet(b"N" + data[at:at + block])
            if r is None or isinstance(r, str):
                return r
            if on_block is not None:
                on_block(k + 1)
        if stop_after is not None and stop_after * block >= len(data):
            return "stopped"
        r = self.send_packet(b"TC")
        return "ok" if r is not None and not isinstance(r, str) else r

    def upload(self, name, timeout=10, stop_after=None):
        """The host asks kivo for file `name` and acknowledges what comes, stop-and-wait.
        Result: the file's bytes once the transfer-complete packet came, 'F' + code after a
        failure packet, None (kivo stopped sending), or 'stopped' after `stop_after` data
        packets, with the transfer left open."""
        self.seq = (self.seq + 1) % 10
        self.skip_pending()
        self.k.send(bproto.packet(self.seq, b"TUB" + name, self.crc))
        expect = (self.seq + 1) % 10
        data = bytearray()
        packets = 0
        deadline = time.monotonic() + timeout
        while True:
            u = self.next_unit(deadline - time.monotonic())
            if u is None:
                return None
            if u[0] != "packet":
                continue
            _, seq, body, ok = u
            if not ok:
                self.k.send(bytes([NAK]))
                continue
            self.k.send(bproto.ack(seq))
            if seq != expect:
                continue  # a repeat of one already taken
            self.seq, expect = seq, (seq + 1) % 10
            if body[:1] == b"N":
                data += body[1:]
                packets += 1
                if packets == stop_after:
                    return "stopped"
            elif body[:1] == b"F":
                return "F" + body[1:2].decode("latin-1")
            elif body[:2] == b"TC":
                return bytes(data)
