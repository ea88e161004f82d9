"""Hostile telnet peers against the real kivo and kivo-host, on loopback.

A peer floods the line with telnet negotiation and never reads a byte: options turned on and off
again (each change calls for an answer), COM-PORT agreed and withdrawn on an rfc2217: line, a
subnegotiation far longer than any option has, one that never ends, and, as the control, requests
for what is already in force (which get no answer). Meanwhile the test reads kivo's memory (VmRSS
in /proc/PID/status) and, at the end, presses ESC and times kivo's exit while the flood goes on.
kivo runs with --reconnect, so a line it gives up is opened again and flooded again.

Then a peer that fills kivo's socket with negotiation in measured steps, so that answers wait
in kivo below the bound: ESC must not wait for them.

What must hold: memory stays within MEMORY_BOUND of where it started; a peer that negotiates
without reading, or sends an overlong subnegotiation, loses its line as a protocol failure; the
control's line stays; nothing sent inside a subnegotiation reaches the screen; ESC ends kivo,
status 0, within ESC_BOUND. The same floods from one and from several callers against kivo-host
--listen --telnet: each session's memory stays within the bound, each flooding caller is dropped,
and a polite caller is still welcomed afterwards.
"""

import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from kivo_e2e import Kivo, sanitizer_report

# Generous bounds for a loaded CI machine running sanitizer builds; the figures printed are the
# real ones (the benchmark's sense: kivo ends in well under a second).
MEMORY_BOUND_KIB = 32 * 1024
ESC_BOUND = 3.0
FLOOD_SECONDS = float(os.environ.get("KIVO_TELNET_FLOOD_SECONDS", "3"))
DROP_WAIT = 20.0  # seconds for kivo-host to drop a flooding caller

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, TTYPE, COM_PORT = 0, 1, 3, 24, 44
MARK = b"INSIDE-SB."  # sent only inside subnegotiations


def neg(*pairs):
    return b"".join(bytes([IAC, verb, option]) for verb, option in pairs)


# name: (line prefix, sent once, sent over and over, whether the line must fail)
FLOODS = {
    "ping-pong": ("telnet", b"", neg((WILL, ECHO), (WONT, ECHO), (DO, SGA), (DONT, SGA)), True),
    "com-port storm": ("rfc2217", b"", neg((DO, COM_PORT), (DONT, COM_PORT)), True),
    "huge subnegotiation": ("telnet", b"", bytes([IAC, SB, TTYPE]) + MARK * 3000 +
                            bytes([IAC, SE]), True),
    "unended subnegotiation": ("telnet", bytes([IAC, SB, TTYPE]), MARK, True),
    "requests already in force": ("telnet", b"", neg((DO, SGA), (WILL, SGA), (DO, BINARY),
                                                     (WILL, BINARY)), False),
}


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Flooder:
    """One connection that is sent `first` once and then `unit` for ever, and never read."""

    def __init__(self, sock, first, unit, flooding=True):
        self.sock = sock
        sock.setblocking(False)
        self.blob = first + unit * max(1, 65536 // len(unit))
        self.repeat = unit * max(1, 65536 // len(unit))
        self.flooding = flooding
        self.closed = False  # the other side dropped it

    def step(self):
        if self.closed or not self.flooding:
            return
        try:
            n = self.sock.send(self.blob)
            self.blob = self.blob[n:] or self.repeat
        except BlockingIOError:
            pass
        except OSError:  # EPIPE, ECONNRESET: dropped
            self.closed = True


class FloodingServer:
    """A listener on loopback whose every connection is a Flooder."""

    def __init__(self, first, unit):
        self.first, self.unit = first, unit
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        self.flooding = False

    def step(self):
        try:
            sock, _ = self.listener.accept()
            self.conns.append(Flooder(sock, self.first, self.unit, self.flooding))
        except BlockingIOError:
            pass
        for c in self.conns:
            c.flooding = self.flooding
            c.step()

    def close(self):
        for c in self.conns:
            c.sock.close()
        self.listener.close()


class KivoUnderFlood(unittest.TestCase):
    def test_floods(self):
        for name, (prefix, first, unit, must_fail) in FLOODS.items():
            with self.subTest(name):
                self.flood(name, prefix, first, unit, must_fail)

    def flood(self, name, prefix, first, unit, must_fail):
        server = FloodingServer(first, unit)
        k = Kivo(args=("--reconnect",), line="%s:127.0.0.1:%d" % (prefix, server.port))
        try:
            deadline = time.monotonic() + 10
            while b"KIVO" not in k.screen and time.monotonic() < deadline:
                server.step()
                k.pump(0.01)
            self.assertIn(b"KIVO", k.screen)
            start = rss_kib(k.proc.pid)
            peak = start
            server.flooding = True
            end = time.monotonic() + FLOOD_SECONDS
            while time.monotonic() < end and k.poll_exit() is None:
                server.step()
                k.pump(0)
                now = rss_kib(k.proc.pid)
                if now is not None:
                    peak = max(peak, now)
            self.assertIsNone(k.exit, "kivo ended under the flood: %r" % k.errors[-300:])
            quit_at = time.monotonic()
            k.type(b"\x1b")
            while k.poll_exit() is None and time.monotonic() - quit_at < 15:
                server.step()
                k.pump(0)
            took = time.monotonic() - quit_at
            print("\n%s: %d KiB at the start, %d KiB at the most; ESC to exit %.3f s, %d "
                  "connections" % (name, start, peak, took, len(server.conns)), file=sys.stderr)
            self.assertLess(peak - start, MEMORY_BOUND_KIB)
            self.assertEqual(k.exit[:2], (0, 0), k.errors[-300:])
            self.assertLess(took, ESC_BOUND)
            self.assertFalse(b"INSIDE" in k.screen, "a subnegotiation's bytes reached the screen")
            self.assertFalse(sanitizer_report(k.errors.decode(errors="replace")), k.errors)
            if must_fail:
                self.assertIn(b"Protocol error", k.errors)
            else:
                self.assertNotIn(b"line lost", k.errors)
                self.assertEqual(len(server.conns), 1)
        finally:
            k.close()
            server.close()


def queues(port):
    """(unsent or unacknowledged, received and unread) bytes of the loopback socket on local
    port `port`."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                tx, rx = fields[4].split(":")
                return int(tx, 16), int(rx, 16)
    return None


def settled(k, port, timeout=10):
    """kivo's socket once kivo has read all it received and its queue stands still."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        k.pump(0.005)
        now = queues(port)
        if now is not None and now[1] == 0 and now == last:
            return now[0]
        last = now
    return None


class KivoClosingUnderFlood(unittest.TestCase):
    """A peer that reads nothing and negotiates in steps, until kivo's socket takes no more:
    from there kivo's answers wait in its own queue, below the bound. ESC must not wait for
    them (no use to a peer the session is leaving), neither at the driver's close nor at the
    line's, while the peer goes on negotiating a little."""

    STEP = FLOODS["ping-pong"][2] * 680  # 8 KiB of negotiation: 8 KiB of answers

    def test_esc_with_answers_waiting(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the window stays shut
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        k = Kivo(line="telnet:127.0.0.1:%d" % listener.getsockname()[1])
        listener.settimeout(10)
        sock, (_, kivo_port) = listener.accept()
        listener.close()
        try:
            self.assertTrue(k.wait_screen(b"KIVO"))
            # Step by step, each read and answered before the next, until the socket takes less
            # than half of a step's answers, and then nothing: the rest waits in kivo.
            full, last, deadline = False, settled(k, kivo_port), time.monotonic() + 90
            while not full and time.monotonic() < deadline and k.poll_exit() is None:
                sock.sendall(self.STEP)
                now = settled(k, kivo_port)
                if now is not None and last is not None and now - last < len(self.STEP) // 2:
                    k.pump(0.3)
                    full = settled(k, kivo_port) == now
                last = now
            self.assertTrue(full, "kivo's socket never filled: %r" % k.errors[-300:])
            quit_at = time.monotonic()
            k.type(b"\x1b")
            while k.poll_exit() is None and time.monotonic() - quit_at < 15:
                try:
                    sock.send(FLOODS["ping-pong"][2])
                except OSError:  # kivo has closed the line
                    pass
                k.pump(0.05)
            took = time.monotonic() - quit_at
            print("\nanswers waiting (%d KiB in the socket): ESC to exit %.3f s"
                  % (last // 1024, took), file=sys.stderr)
            self.assertEqual(k.exit[:2], (0, 0), k.errors[-300:])
            self.assertNotIn(b"line lost", k.errors)
            self.assertLess(took, ESC_BOUND)
        finally:
            k.close()
            sock.close()


def kivo_host_path():
    return os.environ.get("KIVO_HOST", os.path.join(os.getcwd(), "kivo-host"))


class HostUnderFlood(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kivo-telnet-")
        self.host = subprocess.Popen(
            [kivo_host_path(), "--listen", "127.0.0.1:0", "--telnet", "--dir", self.dir],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        ready, _, _ = select.select([self.host.stdout], [], [], 10)
        self.assertTrue(ready, "kivo-host printed no address")
        host, port = self.host.stdout.readline().decode().strip().rsplit(":", 1)
        self.address = (host, int(port))

    def tearDown(self):
        self.host.terminate()
        try:
            self.host.wait(10)
        except subprocess.TimeoutExpired:
            self.host.kill()
            self.host.wait()
        errors = self.host.stderr.read().decode(errors="replace")
        self.host.stdout.close()
        self.host.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        self.assertFalse(sanitizer_report(errors), errors)

    def sessions(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.host.pid, self.host.pid)) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def test_one_and_several_callers(self):
        kinds = [FLOODS[n] for n in ("ping-pong", "com-port storm", "huge subnegotiation",
                                     "unended subnegotiation")]
        for callers in (1, 4):
            with self.subTest(callers=callers):
                start = rss_kib(self.host.pid)
                floods = []
                for i in range(callers):
                    _, first, unit, _ = kinds[i % len(kinds)]
                    floods.append(Flooder(socket.create_connection(self.address), first, unit))
                peak = 0
                deadline = time.monotonic() + DROP_WAIT
                while time.monotonic() < deadline and not all(f.closed for f in floods):
                    for f in floods:
                        f.step()
                    for pid in self.sessions():
                        peak = max(peak, rss_kib(pid) or 0)
                    time.sleep(0.001)
                print("\n%d caller(s): the host at %d KiB, a session at %d KiB at the most"
                      % (callers, start, peak), file=sys.stderr)
                for f in floods:
                    f.sock.close()
                self.assertLess(peak - start, MEMORY_BOUND_KIB)
                self.assertTrue(all(f.closed for f in floods), "a flooding caller kept its line")
                self.assertIsNone(self.host.poll())
                self.assertIn(b"Welcome to kivo-host.", self.polite_caller())

    def polite_caller(self):
        """What a caller that reads hears within a few seconds (it answers nothing). It calls
        from another loopback address: the flooding callers' sessions may still be ending, and
        four of them fill their own address's share of the host (--max-per-address)."""
        heard = b""
        with socket.create_connection(self.address, source_address=("127.0.0.2", 0)) as s:
            s.settimeout(0.2)
            deadline = time.monotonic() + 10
            while b"Welcome" not in heard and time.monotonic() < deadline:
                try:
                    data = s.recv(4096)
                except socket.timeout:
                    continue
                if not data:
                    break
                heard += data
        return heard


if __name__ == "__main__":
    unittest.main()
