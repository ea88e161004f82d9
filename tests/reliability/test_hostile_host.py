"""A hostile host against the real kivo: for a bounded time (KIVO_HOSTILE_SECONDS, 20 by default)
it sends random and mutated packets: every type, sequence numbers right and wrong, lengths up to
and past the 1032 bytes of a packet, broken masks, both check modes, acknowledgements, NAKs, ENQs,
transfer requests for names inside and outside the working directory, noise and silences. It
follows kivo's sequence numbers often enough that transfers get deep.

Then it falls silent while the user types a letter each second: whether kivo is in an exchange
(where the letter is dropped) or back in its terminal (where it goes out), it must send something
at least every 13 s, or one of its waits had no bound. Then the host turns polite (it
acknowledges what kivo sends and answers ENQ ENQ) and the user presses ESC until kivo ends.

What must hold: kivo is alive until then, ends with status 0 within the protocol's time limits,
writes nothing on standard error (no sanitizer report), puts no escape sequence and no 8-bit
control on the screen but its own clear-screen, and no file appears or changes outside its
working directory (links inside it lead to a file and a directory outside), nor a hidden one
inside it. The seed is KIVO_HOSTILE_SEED (printed)."""

import os
import random
import re
import sys
import time
import unittest

from kivo_e2e import DLE, ENQ, ETX, NAK, Kivo, bproto, sanitizer_report

SECONDS = float(os.environ.get("KIVO_HOSTILE_SECONDS", "20"))
SEED = int(os.environ.get("KIVO_HOSTILE_SEED", str(int(time.time()) % 100000)))
# Seconds of ESC once a second until kivo ends: ESC ends an exchange within a second and the
# polite host acknowledges the failure packet at once, so this is margin for a loaded machine.
QUIT_BOUND = 30
SILENT_PHASE = 26  # seconds of a silent host at the end of the hostile phase
# Every wait of kivo's protocol lasts at most 200 ticks (11 s) and ends in something sent: a
# NAK, an ENQ ENQ, a packet again; and in its terminal a typed key goes out at once. So with the
# host silent, kivo is never silent on the line for longer than this.
LONGEST_SILENCE = 13.0
LENGTHS = (0, 1, 2, 127, 128, 510, 511, 512, 1023, 1024, 1025, 1030, 1031, 1032, 1033, 1500, 2100)
ESC_BOUND = 1.5  # seconds from ESC to kivo's failure packet, with margin for a loaded machine
ALT_X = b"\x1bx"


class Hostile:
    def __init__(self, kivo, rng, tag):
        self.k, self.rng = kivo, rng
        self.seq = 0  # the number of the last packet either side sent or accepted, as seen
        self.seen = 0
        self.polite = False
        self.last_ack = 0
        up = os.path.basename(kivo.root)
        self.names = [
            b"a.bin", b"sub/b.bin", b"nosuchdir/c", b"UP.TXT", b"trap", b"x" * 255, b"y" * 256,
            b"n" * 400, b"", b"a.bin\x00../../tmp/esc-" + tag,
            b"../esc-" + tag, b"..\\esc-" + tag, b"/tmp/kivo-hostile-" + tag, b"\\tmp\\x",
            b"C:esc-" + tag, b".hidden-" + tag, b"sub/.hidden", b"sub/../../esc2-" + tag,
            b"../" + up.encode() + b"/work/dot", b"\x1b[2Jclear", b"bell\x07\x9b31m", b"..",
            b"./d", b"sub//e", b"\xff\xfe", b"out/sentinel", b"out/esc3-" + tag, b"sub/up/x",
        ]

    # ---- what kivo sends

    def absorb(self):
        units = self.k.parser.units
        while self.seen < len(units):
            u = units[self.seen]
            self.seen += 1
            if u[0] == "ack":
                self.seq = u[1]
            elif u[0] == "packet" and u[3]:
                self.seq = u[1]
                if self.polite or self.rng.random() < 0.6:
                    self.send(bproto.ack(u[1]))
                    self.last_ack = u[1]
            elif u[0] == "enq" and (self.polite or self.rng.random() < 0.5):
                self.send(bproto.ack(self.last_ack) * 2)

    def send(self, data):
        self.k.send(data)

    # ---- what the host sends

    def next_seq(self):
        r = self.rng.random()
        if r < 0.7:
            return (self.seq + 1) % 10
        if r < 0.85:
            return self.seq
        return self.rng.randrange(0, 80) - 30  # any digit, or no digit at all

    def frame(self, body, seq=None, crc=None):
        seq = self.next_seq() if seq is None else seq
        crc = self.rng.random() < 0.5 if crc is None else crc
        return bproto.packet(seq, body, crc)

    def mutate(self, data):
        data = bytearray(data)
        for _ in range(self.rng.randrange(1, 4)):
            op = self.rng.randrange(5)
            at = self.rng.randrange(len(data) + 1)
            if op == 0 and data:
                data[min(at, len(data) - 1)] ^= 1 << self.rng.randrange(8)
            elif op == 1:
                del data[at:at + self.rng.randrange(1, 8)]
            elif op == 2:
                data[at:at] = bytes([DLE, self.rng.randrange(256)])
            elif op == 3:
                data[at:at] = data[at:at + self.rng.randrange(1, 40)]
            else:
                data[at:at] = bytes([self.rng.choice((ETX, ENQ, NAK, DLE, 0x90, 0xC2, 0x83))])
        return bytes(data)

    def random_body(self):
        r = self.rng.random()
        if r < 0.15:
            return b"+" + bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(9)))
        if r < 0.2:
            return b"?" + bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(4)))
        if r < 0.4:
            return (b"T" + bytes([self.rng.choice(b"DUXd")]) + bytes([self.rng.choice(b"ABC")]) +
                    self.rng.choice(self.names))
        if r < 0.75:
            n = self.rng.choice(LENGTHS)
            return b"N" + self.rng.randbytes(n)
        if r < 0.85:
            return b"T" + bytes([self.rng.choice(b"CXTN")])
        if r < 0.9:
            return b"F" + bytes([self.rng.choice(b"AEN?")])
        return bytes([self.rng.randrange(256)]) + self.rng.randbytes(self.rng.choice(LENGTHS))

    def settle(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.k.pump(0.01)
            self.absorb()

    def wait_kivo(self, seconds):
        """Waits for kivo's next acknowledgement or packet; its kind and number, or None."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            start = self.seen
            self.k.pump(0.01)
            units = self.k.parser.units[start:]
            self.absorb()
            for u in units:
                if u[0] in ("ack", "packet"):
                    return u
        return None

    def back_to_terminal(self):
        """Brings kivo back to its terminal mode, where an ENQ draws the ENQ reply: a failure
        packet in each check mode in turn ends whatever exchange it is still in."""
        polite, self.polite = self.polite, True
        try:
            for attempt in range(4):
                mark = len(self.k.line)
                self.send(bytes([ENQ]))
                self.settle(0.3)
                if b"\x10+\x100" in self.k.line[mark:]:
                    return True
                crc = (attempt % 2 == 0) == self.k.parser.crc
                self.send(self.frame(b"FA", (self.seq + 1) % 10, crc))
                self.settle(0.5)
            return False
        finally:
            self.polite = polite

    def campaign(self):
        """A transfer that mostly follows the protocol, so that the faults land deep in it."""
        if not self.back_to_terminal():
            return
        self.k.parser.crc = False
        self.seq, crc, block = 0, False, 511
        if self.rng.random() < 0.7:
            units = self.rng.choice((0, 1, 4, 8, 8, 8, 200))
            crc = self.rng.random() < 0.6
            self.send(self.frame(b"+" + bytes([1, self.rng.randrange(2), units, int(crc)]), 1,
                                 False))
            u = self.wait_kivo(1.0)
            if u is None or u[0] != "packet":
                return
            self.send(bproto.ack(u[1]))
            block = 128 * (min(units, 8) or 4)
            self.k.parser.crc = crc
        fault = self.rng.choice((0.02, 0.1, 0.3))
        if self.rng.random() < 0.7:
            name = self.rng.choice(self.names[:4]) if self.rng.random() < 0.85 else \
                self.rng.choice(self.names)
            self.send(self.frame(b"TDB" + name, (self.seq + 1) % 10, crc))
            if self.wait_kivo(0.5) is None:
                return
            for _ in range(self.rng.randrange(1, 40)):
                n = self.rng.randrange(block + 1) if self.rng.random() > fault else \
                    self.rng.choice(LENGTHS)
                frame = self.frame(b"N" + self.rng.randbytes(n), (self.seq + 1) % 10, crc)
                if self.rng.random() < fault:
                    frame = self.mutate(frame)
                self.send(frame)
                if self.rng.random() < fault:
                    self.act_once()
                if self.wait_kivo(0.4) is None:
                    return
            end = self.rng.choice((b"TC", b"TC", b"TC", b"TX", b"FA", b"T"))
            self.send(self.frame(end, (self.seq + 1) % 10, crc))
        else:
            self.send(self.frame(b"TUB" + self.rng.choice((b"a.bin", b"a.bin", b"nope")),
                                 (self.seq + 1) % 10, crc))
            self.settle(self.rng.uniform(0.2, 2.0))
        self.settle(0.1)

    def act(self):
        if self.rng.random() < 0.08:
            self.campaign()
        else:
            self.act_once()

    def act_once(self):
        r = self.rng.random()
        if r < 0.45:
            frame = self.frame(self.random_body())
            self.send(self.mutate(frame) if self.rng.random() < 0.25 else frame)
        elif r < 0.55:
            self.send(bproto.ack(self.rng.randrange(10)) if self.rng.random() < 0.8 else
                      bytes([DLE, self.rng.randrange(256)]))
        elif r < 0.62:
            self.send(bytes([self.rng.choice((NAK, ENQ, ETX, 0x1B, 0x0C, DLE))]) *
                      self.rng.randrange(1, 3))
        elif r < 0.67:
            self.send(self.rng.randbytes(self.rng.randrange(1, 300)))
        elif r < 0.70:
            self.send(bytes([DLE, ord("B")]) + self.rng.randbytes(self.rng.randrange(1, 1500)))
        elif r < 0.73:
            self.k.type(self.rng.choice((b"k", b"\x1b[A", b"\x1bOP", b"\x1be", b"\r", b"\x1b[15~")))
        elif r < 0.76:
            end = time.monotonic() + self.rng.uniform(0.2, 3.0)
            while time.monotonic() < end:
                self.k.pump(0.05)
                self.absorb()
        elif r < 0.80:
            # A packet refused for its check value, then one with the same number and nothing
            # in it: of no type, whatever the refused one left behind.
            seq = self.next_seq()
            crc = self.rng.random() < 0.5
            refused = bytearray(self.frame(self.random_body(), seq, crc))
            refused[-1] ^= 1
            self.send(bytes(refused) + self.frame(b"", seq, crc))
        elif r < 0.83:
            # Trickled: a packet begun and its bytes sent one by one, slowly, with no end.
            self.send(bytes([DLE, ord("B"), 0x30 + self.next_seq() % 10]) + b"N")
            for _ in range(self.rng.randrange(2, 12)):
                self.k.pump(self.rng.uniform(0.05, 0.3))
                self.absorb()
                self.send(bytes([self.rng.randrange(0x20, 0x7F)]))
        self.k.pump(self.rng.choice((0, 0, 0.001, 0.01, 0.05)))
        self.absorb()


class HostileHost(unittest.TestCase):
    def test_kivo_survives_a_hostile_host(self):
        print("hostile host: seed %d, %.0f s" % (SEED, SECONDS), file=sys.stderr)
        rng = random.Random(SEED)
        tag = b"%d-%d" % (os.getpid(), SEED)
        outside = [b"/tmp/kivo-hostile-" + tag, b"/tmp/esc-" + tag, b"\\tmp\\x"]
        with Kivo() as kivo:
            sentinel = os.path.join(kivo.root, "sentinel")
            with open(sentinel, "wb") as f:
                f.write(b"must stay")
            os.symlink("../sentinel", os.path.join(kivo.dir, "trap"))
            os.symlink("..", os.path.join(kivo.dir, "out"))  # links to directories, out and back
            os.mkdir(os.path.join(kivo.dir, "sub"))
            os.symlink("..", os.path.join(kivo.dir, "sub", "up"))
            with open(os.path.join(kivo.dir, "a.bin"), "wb") as f:
                f.write(rng.randbytes(5000))
            self.assertTrue(kivo.wait_screen(b"KIVO version", 10))

            host = Hostile(kivo, rng, tag)
            deadline = time.monotonic() + SECONDS
            while time.monotonic() < deadline:
                host.act()
                self.assertIsNone(kivo.poll_exit(), "kivo ended under the hostile host: %r" %
                                  kivo.errors[-2000:])

            # Silent now, but for a key typed each second.
            silent_start = last_sent = time.monotonic()
            longest, heard, next_key = 0.0, len(kivo.line), 0.0
            while time.monotonic() - silent_start < SILENT_PHASE:
                if time.monotonic() >= next_key:
                    kivo.type(b"z")
                    next_key = time.monotonic() + 1.0
                kivo.pump(0.05)
                if len(kivo.line) > heard:
                    heard = len(kivo.line)
                    longest = max(longest, time.monotonic() - last_sent)
                    last_sent = time.monotonic()
            longest = max(longest, time.monotonic() - last_sent)
            self.assertLess(longest, LONGEST_SILENCE, "kivo was silent on the line for %.1f s" %
                            longest)
            host.seen = len(kivo.parser.units)

            # Polite now; ESC until kivo is back in its terminal and quits.
            host.polite = True
            quit_deadline = time.monotonic() + QUIT_BOUND
            next_escape = 0
            while kivo.poll_exit() is None and time.monotonic() < quit_deadline:
                if time.monotonic() >= next_escape:
                    kivo.type(b"\x1b")
                    next_escape = time.monotonic() + 1.0
                kivo.pump(0.05)
                host.absorb()
            ended = kivo.wait_exit(5)
            print("hostile host: ESC ended kivo after %.1f s" % (
                time.monotonic() - quit_deadline + QUIT_BOUND), file=sys.stderr)
            screen = bytes(kivo.screen)
            print("hostile host: %d bytes sent; kivo showed %s" % (
                len(kivo.sent), ", ".join("%d %s" % (screen.count(w), w.decode()) for w in (
                    b"Receiving", b"Sending", b"Block #", b"successfully", b"** ", b"Quick B"))),
                file=sys.stderr)
            self.assertIsNotNone(ended, "ESC did not end kivo within %d s" % QUIT_BOUND)
            self.assertEqual(ended[:2], (0, 0), kivo.errors[-2000:])

            errors = kivo.errors.decode("latin-1")
            self.assertFalse(sanitizer_report(errors), errors[-4000:])
            # Alt-E, typed now and then, says its new state there; nothing else may come.
            self.assertEqual(re.sub(r"local echo o(n|ff)\r?\n", "", errors), "")
            # The only escape sequence on the screen is kivo's own clear-screen (the console
            # homes the cursor after it, as the PC's ANSI driver did).
            self.assertEqual(screen.count(b"\x1b"), 2 * screen.count(b"\x1b[2J\x1b[H"))
            self.assertFalse([b for b in screen if 0x80 <= b <= 0x9F], "an 8-bit control shown")

            with open(sentinel, "rb") as f:
                self.assertEqual(f.read(), b"must stay")
            self.assertEqual(sorted(os.listdir(kivo.root)), ["sentinel", "work"])
            for path in outside:
                self.assertFalse(os.path.lexists(path), path)
            for top, dirs, files in os.walk(kivo.dir):
                for name in dirs + files:
                    self.assertFalse(name.startswith("."), os.path.join(top, name))
            for link in ("trap", "out", "sub/up"):
                self.assertTrue(os.path.islink(os.path.join(kivo.dir, link)), link)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class KeysDuringWaits(unittest.TestCase):
    """The user at the keyboard while a host holds an exchange: keys typed during a wait are
    dropped without spinning the processor, ESC ends the exchange with failure 'A' within a
    second and does not outlive it, Alt-X ends the exchange and then kivo."""

    def start_upload(self, kivo):
        with open(os.path.join(kivo.dir, "up.bin"), "wb") as f:
            f.write(os.urandom(3000))
        self.assertTrue(kivo.wait_screen(b"KIVO version", 10))
        kivo.send(bproto.packet(1, b"TUBup.bin", False))
        self.assertTrue(kivo.wait(lambda: any(u[0] == "packet" for u in kivo.parser.units), 10))

    def start_download(self, kivo, name):
        self.assertTrue(kivo.wait_screen(b"KIVO version", 10))
        kivo.send(bproto.packet(1, b"TDB" + name, False))
        self.assertTrue(kivo.wait(lambda: ("ack", 1) in kivo.parser.units, 10))

    def failure_after(self, kivo, mark, bound):
        """Seconds until kivo sends failure 'A' after units[mark:], or None."""
        start = time.monotonic()
        found = kivo.wait(lambda: any(u[0] == "packet" and u[2] == b"FA"
                                      for u in kivo.parser.units[mark:]), bound)
        return time.monotonic() - start if found else None

    def test_keys_in_a_silent_upload_cost_no_cpu_and_esc_ends_it(self):
        with Kivo() as kivo:
            self.start_upload(kivo)
            # The host never answers. Letters typed meanwhile are dropped, not spun over.
            before = cpu_seconds(kivo.proc.pid)
            for _ in range(15):
                kivo.type(b"k")
                kivo.pump(0.2)
            used = cpu_seconds(kivo.proc.pid) - before
            self.assertLess(used, 0.3, "%.2f s of CPU in 3 s of waiting" % used)
            self.assertNotIn(("other", ord("k")), kivo.parser.units,
                             "a key typed during the exchange went to the line")
            mark = len(kivo.parser.units)
            kivo.type(b"\x1b")
            took = self.failure_after(kivo, mark, ESC_BOUND)
            self.assertIsNotNone(took, "no failure packet within %.1f s of ESC" % ESC_BOUND)
            fa = [u for u in kivo.parser.units[mark:] if u[0] == "packet" and u[2] == b"FA"][0]
            kivo.send(bproto.ack(fa[1]))
            # Back in the terminal, and the ESC is spent: kivo answers ENQ and stays.
            kivo.pump(0.5)
            marker = len(kivo.line)
            kivo.send(bytes([ENQ]))
            self.assertTrue(kivo.wait(lambda: b"\x10+\x100" in kivo.line[marker:], 5))
            kivo.pump(1.0)
            self.assertIsNone(kivo.poll_exit(), "the exchange's ESC quit kivo afterwards")
            kivo.type(b"\x1b")
            self.assertEqual(kivo.wait_exit(10)[:2], (0, 0))
            self.assertEqual(kivo.errors, b"")

    def test_esc_ends_a_download_whose_packet_trickles(self):
        with Kivo() as kivo:
            self.start_download(kivo, b"down.bin")
            kivo.send(bytes([DLE, ord("B"), ord("2"), ord("N")]))
            mark = len(kivo.parser.units)
            for _ in range(10):  # a byte every 0.2 s: no read ever times out
                kivo.send(b"y")
                kivo.pump(0.2)
            kivo.type(b"\x1b")
            end = time.monotonic() + ESC_BOUND
            while time.monotonic() < end and not any(
                    u[0] == "packet" and u[2] == b"FA" for u in kivo.parser.units[mark:]):
                kivo.send(b"y")
                kivo.pump(0.1)
            failures = [u for u in kivo.parser.units[mark:] if u[0] == "packet" and u[2] == b"FA"]
            self.assertTrue(failures, "no failure packet within %.1f s of ESC" % ESC_BOUND)
            kivo.send(bproto.ack(failures[0][1]))
            self.assertTrue(kivo.wait_screen(b"** Failed to receive packet...aborting **", 10))
            kivo.type(b"\x1b")
            self.assertEqual(kivo.wait_exit(30)[:2], (0, 0))
            self.assertEqual(kivo.errors, b"")

    def test_alt_x_leaves_kivo_under_a_flood(self):
        """A host that never lets the exchange end: a download whose data packets keep coming,
        one for each acknowledgement. Alt-X ends it with failure 'A' and then ends kivo."""
        with Kivo() as kivo:
            self.assertTrue(kivo.wait_screen(b"KIVO version", 10))
            kivo.send(bproto.packet(1, b"TDBflood.bin", False))
            seen, typed, failure = 0, None, None
            deadline = time.monotonic() + 20
            while kivo.poll_exit() is None and time.monotonic() < deadline:
                kivo.pump(0.02)
                for u in kivo.parser.units[seen:]:
                    if u[0] == "ack":
                        kivo.send(bproto.packet((u[1] + 1) % 10, b"N" + os.urandom(200), False))
                    elif u[0] == "packet" and u[2] == b"FA" and failure is None:
                        failure = time.monotonic()
                seen = len(kivo.parser.units)
                if typed is None and kivo.wait_screen(b"Block #  20", 0):
                    kivo.type(ALT_X)
                    typed = time.monotonic()
            self.assertIsNotNone(typed, "the flood never got going")
            ended = kivo.wait_exit(5)
            self.assertIsNotNone(ended, "Alt-X did not end kivo under the flood")
            self.assertEqual(ended[:2], (0, 0))
            self.assertIsNotNone(failure, "no failure packet after Alt-X")
            self.assertLess(failure - typed, ESC_BOUND)
            self.assertLess(time.monotonic() - typed, 5.0)
            self.assertEqual(kivo.errors, b"")

    def test_an_empty_packet_after_a_refused_one_writes_nothing(self):
        with Kivo() as kivo:
            self.start_download(kivo, b"d.bin")
            refused = bytearray(bproto.packet(2, b"Nsecret", False))
            refused[-1] ^= 1
            kivo.send(bytes(refused) + bproto.packet(2, b"", False) +
                      bproto.packet(3, b"Nonly this", False))
            self.assertTrue(kivo.wait(lambda: ("ack", 3) in kivo.parser.units, 10))
            self.assertNotIn(("ack", 2), kivo.parser.units)
            kivo.send(bproto.packet(4, b"TC", False))
            self.assertTrue(kivo.wait_screen(b"Transfer successfully completed!", 10))
            with open(os.path.join(kivo.dir, "d.bin"), "rb") as f:
                self.assertEqual(f.read(), b"only this")
            kivo.type(b"\x1b")
            self.assertEqual(kivo.wait_exit(10)[:2], (0, 0))
            self.assertEqual(kivo.errors, b"")


if __name__ == "__main__":
    unittest.main()
