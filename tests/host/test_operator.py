"""kivo-host as an operator runs it: many callers at once over --listen, one caller over --stdio
the ways inetd, systemd and sshd start it, callers who stay silent or vanish, and the operator's
log. The real kivo-host and, as the callers, the real kivo (under ptys, its line a TCP
connection) or plain sockets where only the text session matters. Every wait is bounded; the
figures a test measures are printed, not asserted on.
"""

import contextlib
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from kivo_e2e import Kivo, read_file, sanitizer_report, write_file

HOST = os.environ.get("KIVO_HOST", "kivo-host")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "examples")
GREETING = b"Welcome to kivo-host."
PROMPT = b"\r\n> "
BUSY = b"\r\nThis host is busy: every line is in use. Please call again later.\r\n"
SUCCESS = b"Transfer successfully completed!"


def random_file(n, seed):
    return bytes(((i * 2654435761 + seed * 40503) >> 13) & 0xFF for i in range(n))


class HostProcess:
    """kivo-host with its standard error collected as the operator's log."""

    def __init__(self, args, **popen):
        self.proc = subprocess.Popen([HOST, *args], stderr=subprocess.PIPE, **popen)
        os.set_blocking(self.proc.stderr.fileno(), False)
        self.log = bytearray()

    def read_log(self):
        try:
            while True:
                data = os.read(self.proc.stderr.fileno(), 65536)
                if not data:
                    break
                self.log += data
        except BlockingIOError:
            pass
        return self.log

    def wait_log(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.read_log() and time.monotonic() < deadline:
            select.select([self.proc.stderr], [], [], 0.05)
        return text in self.log

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            if self.wait_exit(10) is None:
                self.proc.kill()
                self.proc.wait()
        self.read_log()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f is not None:
                f.close()


class Listener(HostProcess):
    """kivo-host --listen on a free port of 127.0.0.1 (`where` says how it is bound: also as an
    IPv6 socket, for one); `port` is where it listens."""

    def __init__(self, directory, *args, where="127.0.0.1:0"):
        super().__init__(["--listen", where, "--dir", directory, *args],
                         stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        address = self.proc.stdout.readline().decode().strip() if ready else ""
        if not re.fullmatch(r"(127\.0\.0\.1|::ffff:127\.0\.0\.1):\d+", address):
            self.close()
            raise RuntimeError("kivo-host did not say where it listens: %r" % address)
        self.port = int(address.rsplit(":", 1)[1])
        self.line = "tcp:127.0.0.1:%d" % self.port


def receive(sock, until, timeout):
    """Reads from a socket until `until` is in what came, the peer closes, or the time is up."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    while until not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            break
        try:
            data = sock.recv(4096)
        except ConnectionResetError:
            break
        if not data:
            break
        got += data
    return bytes(got)


def pump_all(kivos, timeout):
    """One round of moving bytes for every kivo at once."""
    fds = {}
    for k in kivos:
        for fd in (k.console_master, k.proc.stderr.fileno()):
            fds[fd] = k
    ready, _, _ = select.select(list(fds), [], [], timeout)
    for k in {fds[fd] for fd in ready}:
        k.pump(0)


def wait_all(kivos, predicate, timeout):
    deadline = time.monotonic() + timeout
    while not all(predicate(k) for k in kivos) and time.monotonic() < deadline:
        pump_all(kivos, 0.05)
    return [i for i, k in enumerate(kivos) if not predicate(k)]


class OperatorCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kivo-op-")
        self.dir = os.path.join(self.root, "served")
        os.mkdir(self.dir)
        self.closers = []

    def tearDown(self):
        for close in reversed(self.closers):
            close()
        shutil.rmtree(self.root, ignore_errors=True)

    @contextlib.contextmanager
    def fresh(self):
        """A case of a table in a directory and with processes of its own."""
        try:
            yield
        finally:
            self.tearDown()
            self.setUp()

    def listener(self, *args, **where):
        host = Listener(self.dir, *args, **where)
        self.closers.append(host.close)
        return host

    def kivo(self, line):
        k = Kivo(line=line)
        self.closers.append(k.close)
        return k

    def kivo_connection(self):
        """A kivo whose line is a TCP connection handed over whole to the caller: the socket
        the test accepted, taken off the harness's own reading and blocking again."""
        k = self.kivo("tcp")
        k.line_master = None
        k.socket.setblocking(True)
        return k, k.socket

    def check_log_clean(self, host):
        self.assertFalse(sanitizer_report(host.read_log().decode("latin-1")), host.log)


class ManyCallers(OperatorCase):
    def test_fifty_terminals_at_once_each_with_a_transfer_and_the_next_hears_busy(self):
        n = 50
        host = self.listener("--max-sessions", str(n), "--max-per-address", "0")
        files = {i: os.urandom(200000 + 997 * i) for i in range(n)}
        for i in range(0, n, 2):  # the even ones download, the odd ones upload
            write_file(os.path.join(self.dir, "D%d.BIN" % i), files[i])
        kivos = [self.kivo(host.line) for _ in range(n)]
        for i in range(1, n, 2):
            write_file(os.path.join(kivos[i].dir, "U%d.BIN" % i), files[i])
        self.assertEqual(wait_all(kivos, lambda k: PROMPT in k.screen, 60), [])

        # Every line in use: the next caller hears so and is let go at once.
        extra = socket.create_connection(("127.0.0.1", host.port), timeout=10)
        self.closers.append(extra.close)
        heard = receive(extra, b"\0never", 10)
        self.assertEqual(heard, BUSY)
        self.assertTrue(host.wait_log(b"busy: 127.0.0.1:", 10), host.log)

        for i, k in enumerate(kivos):
            k.type(b"DOWNLOAD D%d.BIN\r" % i if i % 2 == 0 else b"UPLOAD U%d.BIN\r" % i)
        started = time.monotonic()
        self.assertEqual(wait_all(kivos, lambda k: SUCCESS in k.screen, 300), [])
        print("50 transfers at once: %.1f s" % (time.monotonic() - started))
        for i, k in enumerate(kivos):
            if i % 2 == 0:
                self.assertEqual(read_file(os.path.join(k.dir, "D%d.BIN" % i)), files[i], i)
            else:
                self.assertEqual(read_file(os.path.join(self.dir, "U%d.BIN" % i)), files[i], i)
        self.assertEqual(host.read_log().count(b" begins\n"), n, host.log)
        self.check_log_clean(host)


class OneAddressManyCallers(OperatorCase):
    def caller(self, host, source):
        s = socket.socket()
        self.closers.append(s.close)
        s.settimeout(10)
        s.bind((source, 0))  # 127.0.0.0/8 is loopback on Linux, every address of it
        s.connect(("127.0.0.1", host.port))
        return s

    def test_one_address_holds_its_share_of_places_and_the_others_are_still_served(self):
        # Bound as IPv6, the listener sees each IPv4 caller as ::ffff:a.b.c.d: counted as the
        # /64 of that, 127.0.0.1 and 127.0.0.2 would be one.
        for where in ("127.0.0.1:0", "[::ffff:127.0.0.1]:0"):
            with self.subTest(where), self.fresh():
                host = self.listener(where=where)  # 16 sessions, 4 from one address
                silent = [self.caller(host, "127.0.0.1") for _ in range(4)]
                for s in silent:
                    self.assertIn(PROMPT, receive(s, PROMPT, 10))
                self.assertEqual(receive(self.caller(host, "127.0.0.1"), b"\0never", 10), BUSY)
                self.assertTrue(host.wait_log(b"(--max-per-address 4)\n", 10), host.log)
                other = self.caller(host, "127.0.0.2")
                self.assertIn(PROMPT, receive(other, PROMPT, 10))
                other.sendall(b"DIR\r")
                self.assertIn(b"0 files, 0 bytes\r\n", receive(other, b" bytes\r\n", 10))
                # Counted over the sessions alive: one ends, and once its process is gone its
                # address has a place again.
                silent[0].close()
                deadline = time.monotonic() + 20
                heard = b""
                while GREETING not in heard and time.monotonic() < deadline:
                    heard = receive(self.caller(host, "127.0.0.1"), GREETING, 10)
                    if GREETING not in heard:
                        time.sleep(0.1)
                self.assertIn(GREETING, heard)


class CallersWhoDoNothing(OperatorCase):
    def test_an_idle_caller_does_not_hold_up_the_next_greeting(self):
        host = self.listener()
        idle = socket.create_connection(("127.0.0.1", host.port), timeout=10)
        self.closers.append(idle.close)
        self.assertIn(PROMPT, receive(idle, PROMPT, 10))  # its session is up, and it says nothing
        started = time.monotonic()
        second = socket.create_connection(("127.0.0.1", host.port), timeout=10)
        self.closers.append(second.close)
        # Served one at a time, the second would wait for the idle limit (600 s by default).
        self.assertIn(GREETING, receive(second, GREETING, 10))
        print("greeting beside an idle caller after %.3f s" % (time.monotonic() - started))


    def test_a_caller_silent_at_the_prompt_is_told_and_let_go(self):
        host = self.listener("--idle-timeout", "2")
        s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
        self.closers.append(s.close)
        self.assertIn(PROMPT, receive(s, PROMPT, 10))
        # Typing keeps the session, for longer than the limit.
        typing_until = time.monotonic() + 4
        while time.monotonic() < typing_until:
            s.sendall(b"x")
            self.assertNotIn(b"Nothing typed", receive(s, b"Nothing typed", 0.5))
        heard = receive(s, b"\0never", 15)  # up to the close
        self.assertTrue(heard.endswith(b"\r\nNothing typed for 2 seconds: the session ends.\r\n"),
                        heard)
        self.assertTrue(host.wait_log(b"ends after", 10), host.log)
        self.assertIn(b": no input within the idle limit\n", host.log)


class CallersWhoVanish(OperatorCase):
    def test_a_caller_killed_mid_transfer_frees_its_session_at_once(self):
        size = 24 << 20  # far more than the time the test takes to kill it
        for direction in ("download", "upload"):
            with self.subTest(direction), self.fresh():
                host = self.listener("--max-sessions", "1")
                k = self.kivo(host.line)
                source = self.dir if direction == "download" else k.dir
                write_file(os.path.join(source, "BIG.BIN"), os.urandom(size))
                self.assertTrue(k.wait_screen(PROMPT, 20), k.screen)
                k.type(b"%s BIG.BIN\r" % direction.upper().encode())
                self.assertTrue(k.wait(lambda: k.screen.count(b"Block #") > 20, 60), k.screen)
                k.signal(signal.SIGKILL)
                killed = time.monotonic()
                # With one session allowed, the next caller is told busy until the place is
                # free; the protocol's own limits would keep it for two minutes.
                greeted = None
                while greeted is None and time.monotonic() - killed < 20:
                    s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
                    heard = receive(s, GREETING, 5)
                    s.close()
                    if GREETING in heard:
                        greeted = time.monotonic() - killed
                    else:
                        self.assertEqual(heard, BUSY)
                        time.sleep(0.02)
                self.assertIsNotNone(greeted, host.read_log())
                print("%s: the next caller greeted %.3f s after the kill" % (direction, greeted))
                self.assertTrue(host.wait_log(b"ends after", 10), host.log)
                self.assertIn(b": the caller left the line", host.log)
                # The transfer cut short is reported, and nothing of the upload is left behind.
                # The transfer line comes from the session's own process, as its end does.
                cut = re.search(r'kivo-host\[(\d+)\]: %s "BIG.BIN": \d+ bytes .*: the terminal left '
                                r'the line\n' % direction, host.log.decode("latin-1"))
                self.assertIsNotNone(cut, host.log)
                self.assertIn(b"kivo-host[%s]: session from" % cut.group(1).encode(), host.log)
                self.assertEqual(os.listdir(self.dir), ["BIG.BIN"] if direction == "download" else [])


class Stopping(OperatorCase):
    def session_pid(self, host):
        found = re.search(rb"kivo-host\[(\d+)\]: session from \S+ begins", host.log)
        return int(found.group(1)) if found else None

    def test_a_session_killed_outright_is_told_by_the_listener_and_its_place_freed(self):
        host = self.listener("--max-sessions", "1")
        s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
        self.closers.append(s.close)
        self.assertIn(PROMPT, receive(s, PROMPT, 10))
        self.assertTrue(host.wait_log(b" begins\n", 10), host.log)
        pid = self.session_pid(host)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(host.wait_log(b"session %d from 127.0.0.1:" % pid, 10), host.log)
        self.assertTrue(host.wait_log(b"was ended by signal 9\n", 10), host.log)
        second = socket.create_connection(("127.0.0.1", host.port), timeout=10)
        self.closers.append(second.close)
        self.assertIn(GREETING, receive(second, GREETING, 10))

    def test_stopping_the_listener_ends_each_session_with_its_report(self):
        host = self.listener()
        k = self.kivo(host.line)
        write_file(os.path.join(k.dir, "BIG.BIN"), os.urandom(24 << 20))
        self.assertTrue(k.wait_screen(PROMPT, 20), k.screen)
        k.type(b"UPLOAD BIG.BIN\r")
        self.assertTrue(k.wait(lambda: k.screen.count(b"Block #") > 20, 60), k.screen)
        host.proc.terminate()
        self.assertEqual(host.wait_exit(20), -signal.SIGTERM)
        log = host.read_log().decode("latin-1")
        self.assertRegex(log, r'upload "BIG.BIN": \d+ bytes .*: the host was stopped\n')
        self.assertRegex(log, r"kivo-host\[\d+\]: session from 127.0.0.1:\d+ ends after [\d.]+ s: "
                              r"the host was stopped\n")
        self.assertEqual(os.listdir(self.dir), [])  # the unfinished upload is gone


class SpoilingRelay:
    """Joins kivo's line to kivo-host and, once `after` bytes have come from the host, makes each
    of kivo's acknowledgements name a packet nobody sent, until kivo-host's failure packet has
    gone by. kivo-host then meets its own error limits quickly, as on a line gone bad one way,
    while kivo, reading, passes over the repeats it is sent."""

    def __init__(self, kivo_sock, port, after):
        self.k = kivo_sock
        self.h = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.after = after
        self.from_host = bytearray()
        self.spoil_from = None  # where in from_host spoiling began
        self.failure_seen = False
        self.after_dle = False

    def close(self):
        self.h.close()

    def spoil(self, data):
        out = bytearray()
        for b in data:
            if self.spoil_from is not None and not self.failure_seen and self.after_dle and \
                    0x30 <= b <= 0x39:
                b = 0x30 + (b - 0x30 + 5) % 10
            self.after_dle = b == 0x10 and not self.after_dle
            out.append(b)
        return bytes(out)

    def step(self, timeout):
        ready, _, _ = select.select([self.k, self.h], [], [], timeout)
        for s in ready:
            data = s.recv(65536)
            if not data:
                continue
            if s is self.h:
                self.from_host += data
                if self.spoil_from is not None and \
                        re.search(rb"\x10B[0-9]F", self.from_host[self.spoil_from:]):
                    self.failure_seen = True
                self.k.sendall(data)
                if self.spoil_from is None and len(self.from_host) >= self.after:
                    self.spoil_from = len(self.from_host)
            else:
                self.h.sendall(self.spoil(data))


class HostGivesUp(OperatorCase):
    def test_the_terminal_hears_a_failure_packet_and_is_back_at_once(self):
        host = self.listener()
        k, sock = self.kivo_connection()
        write_file(os.path.join(self.dir, "BIG.BIN"), random_file(400000, 3))
        relay = SpoilingRelay(sock, host.port, 40000)
        self.closers.append(relay.close)

        def wait(predicate, timeout):
            deadline = time.monotonic() + timeout
            while not predicate() and time.monotonic() < deadline:
                relay.step(0.01)
                k.pump(0)
            return predicate()

        self.assertTrue(wait(lambda: PROMPT in k.screen, 20), k.screen)
        prompts = k.screen.count(PROMPT)
        k.type(b"DOWNLOAD BIG.BIN\r")
        self.assertTrue(wait(lambda: relay.spoil_from is not None, 30), k.screen)
        spoiled = time.monotonic()
        # kivo's own limits would keep it reading about two minutes without that packet.
        self.assertTrue(wait(lambda: relay.failure_seen, 40), host.read_log())
        self.assertTrue(wait(lambda: b"** Failure packet received...aborting **" in k.screen, 10),
                        k.screen)
        self.assertTrue(wait(lambda: k.screen.count(PROMPT) > prompts, 20), k.screen)
        print("kivo back at the prompt %.1f s after the line went bad" % (time.monotonic() - spoiled))
        self.assertNotIn(SUCCESS, k.screen)
        self.assertTrue(host.wait_log(b'download "BIG.BIN"', 10), host.log)
        self.assertIn(b": no acknowledgement; failure packet sent\n", host.log)


class HostileNames(OperatorCase):
    def test_controls_in_a_typed_name_reach_the_log_escaped(self):
        # ESC passes the command reader only under --any-name, which also lets the transfer
        # begin; 0x9B passes it always.
        for args, typed, logged in (
                ((), b"DOWNLOAD a\x9b" b"31mB", b'download "a\\x9b31mB"'),
                (("--any-name",), b"UPLOAD x\x1b]0;pwned\x07y\x9b" b"2J",
                 b'upload "x\\x1b]0;pwned\\x07y\\x9b2J"')):
            with self.subTest(typed), self.fresh():
                host = self.listener(*args)
                s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
                self.closers.append(s.close)
                self.assertIn(PROMPT, receive(s, PROMPT, 10))
                s.sendall(typed + b"\r")
                self.assertTrue(host.wait_log(logged, 40), host.log)
                for control in (b"\x1b", b"\x9b", b"\x07"):
                    self.assertNotIn(control, host.log)


# ---- --stdio, started as inetd, systemd and sshd start it ----------------------------------


def unit_args(text, key):
    """The arguments after the program in a unit's `key` line (ExecStart=, server_args =)."""
    for line in text.splitlines():
        name, sep, value = line.partition("=")
        if sep and name.strip() == key:
            return shlex.split(value)
    raise AssertionError("no %s in the example" % key)


def with_dir(args, directory):
    args = list(args)
    args[args.index("--dir") + 1] = directory
    return args


def example(name):
    with open(os.path.join(EXAMPLES, name)) as f:
        return f.read()


def xinetd_args():
    return unit_args(example("kivo-host.xinetd"), "server_args")


def systemd_args():
    return unit_args(example("kivo-host@.service"), "ExecStart")[1:]


class Relay:
    """Pipes for kivo-host's standard input and output, joined to a socket (sshd without a pty)."""

    def __init__(self, sock, proc):
        self.threads = [threading.Thread(target=self.copy, args=(sock.recv, proc.stdin), daemon=True),
                        threading.Thread(target=self.copy, args=(proc.stdout.read1, sock), daemon=True)]
        for t in self.threads:
            t.start()

    @staticmethod
    def copy(read, to):
        try:
            while True:
                data = read(65536)
                if not data:
                    break
                if isinstance(to, socket.socket):
                    to.sendall(data)
                else:
                    to.write(data)
                    to.flush()
        except OSError:
            pass
        try:
            to.shutdown(socket.SHUT_WR) if isinstance(to, socket.socket) else to.close()
        except OSError:
            pass


def prompt_after(screen, transfers):
    """Whether the screen shows that many transfers done, and the host's prompt after the last."""
    last = screen.rfind(SUCCESS)
    return screen.count(SUCCESS) == transfers and PROMPT in screen[last:]


class Stdio(OperatorCase):
    def start(self, how, sock):
        """kivo-host --stdio on kivo's connection `sock`, started as `how` starts it."""
        if how == "inetd":  # every standard descriptor the connection, as xinetd gives them
            host = HostProcess(with_dir(xinetd_args(), self.dir), stdin=sock, stdout=sock)
            # Its standard error is a pipe here so that a sanitizer's report would be seen; the
            # case with the connection as standard error too is the next test's.
        elif how == "systemd":  # Accept=yes: the connection passed in as descriptor 3
            fd = sock.fileno()

            def pass_socket():
                os.dup2(fd, 3)
                os.environ["LISTEN_FDS"] = "1"
                os.environ["LISTEN_PID"] = str(os.getpid())

            host = HostProcess(with_dir(systemd_args(), self.dir), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               preexec_fn=pass_socket, close_fds=False)
        else:  # a super-server that relays over pipes (socat's EXEC) and names the caller
            env = dict(os.environ, SOCAT_PEERADDR="192.0.2.7", SOCAT_PEERPORT="40001")
            host = HostProcess(["--stdio", "--dir", self.dir], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, env=env)
            Relay(sock, host.proc)
        self.closers.append(host.close)
        return host

    def test_one_caller_served_both_ways_then_the_host_ends(self):
        for how in ("inetd", "systemd", "pipes"):
            with self.subTest(how), self.fresh():
                down, up = random_file(300000, 1), random_file(200000, 2)
                write_file(os.path.join(self.dir, "DOWN.BIN"), down)
                k, sock = self.kivo_connection()
                write_file(os.path.join(k.dir, "UP.BIN"), up)
                host = self.start(how, sock)
                self.assertTrue(k.wait_screen(PROMPT, 20), k.screen + host.read_log())
                # Each command once the host's prompt follows the transfer's end, as a user types
                # it: keys that come while kivo still closes the exchange are the exchange's.
                k.type(b"DOWNLOAD DOWN.BIN\r")
                self.assertTrue(k.wait(lambda: prompt_after(k.screen, 1), 60), k.screen)
                k.type(b"UPLOAD UP.BIN\r")
                self.assertTrue(k.wait(lambda: prompt_after(k.screen, 2), 60), k.screen)
                self.assertEqual(read_file(os.path.join(k.dir, "DOWN.BIN")), down)
                self.assertEqual(read_file(os.path.join(self.dir, "UP.BIN")), up)
                k.type(b"BYE\r")
                self.assertTrue(k.wait_screen(b"Goodbye.", 10), k.screen)
                self.assertEqual(host.wait_exit(10), 0)
                self.assertIn(b"ends after", host.read_log())
                self.assertIn(b": BYE\n", host.log)
                self.check_log_clean(host)
                # The caller is named: the socket's peer, or the relay's word for it.
                peer = b"192.0.2.7:40001" if how == "pipes" else b"127.0.0.1:"
                self.assertIn(b"session from " + peer, host.log)
                # The host hung up in good order: kivo ends without a fault.
                if how != "pipes":  # the test's relay keeps the connection
                    ended = k.wait_exit(10)
                    self.assertIsNotNone(ended, k.errors)
                    self.assertEqual(ended[:2], (0, 0), k.errors)
                    self.assertIn(b"the host closed the line", k.errors)

    def test_the_log_stays_off_a_line_that_is_also_standard_error(self):
        k, sock = self.kivo_connection()
        host = subprocess.Popen([HOST, *with_dir(xinetd_args(), self.dir)], stdin=sock,
                                stdout=sock, stderr=sock)
        self.closers.append(lambda: host.poll() is None and (host.kill(), host.wait()))
        self.assertTrue(k.wait_screen(PROMPT, 20), k.screen)
        k.type(b"DOWNLOAD NOT-HERE\r")
        self.assertTrue(k.wait_screen(b"no such file", 10), k.screen)
        k.type(b"BYE\r")
        self.assertEqual(host.wait(10), 0)
        k.pump(0.2)
        self.assertNotIn(b"kivo-host[", k.screen)
        self.assertNotIn(b"session", k.screen)


class ExampleUnits(unittest.TestCase):
    def test_the_systemd_units_pass_systemd_analyze(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("no systemd-analyze")
        with tempfile.TemporaryDirectory() as d:
            for name in ("kivo-host.socket", "kivo-host@.service"):
                # verify checks that the program exists, so it is pointed at the one built.
                text = example(name).replace("@KIVO_HOST_PROGRAM@", os.path.abspath(HOST))
                write_file(os.path.join(d, name), text.encode())
            run = subprocess.run([analyze, "verify", "--man=no", "kivo-host.socket",
                                  "kivo-host@.service"], cwd=d, capture_output=True, timeout=60)
            # Unknown keys are warnings only: any word from it is a fault in the units.
            self.assertEqual((run.returncode, run.stdout + run.stderr), (0, b""))
        self.assertIn("Accept=yes", example("kivo-host.socket"))
        self.assertEqual(systemd_args()[0], "--stdio")

    def test_the_xinetd_snippet_is_well_formed(self):
        lines = [ln.strip() for ln in example("kivo-host.xinetd").splitlines()
                 if ln.strip() and not ln.strip().startswith("#")]
        self.assertTrue(lines[0].startswith("service "), lines[0])
        self.assertEqual((lines[1], lines[-1]), ("{", "}"))
        attrs = {}
        for ln in lines[2:-1]:
            name, op, value = ln.split(None, 2)
            self.assertIn(op, ("=", "+=", "-="), ln)
            attrs[name] = value
        for required in ("socket_type", "wait", "user", "server", "server_args", "port"):
            self.assertIn(required, attrs)
        self.assertEqual((attrs["socket_type"], attrs["wait"]), ("stream", "no"))
        self.assertEqual(xinetd_args()[0], "--stdio")
        # One account and one directory in every example, and the program where it is installed.
        service = example("kivo-host@.service")
        self.assertIn(f"User={attrs['user']}\n", service)
        self.assertEqual(xinetd_args(), systemd_args())
        self.assertEqual(attrs["server"], "@KIVO_HOST_PROGRAM@")


if __name__ == "__main__":
    unittest.main()
