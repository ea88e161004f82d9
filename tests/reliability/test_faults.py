"""The real kivo when the world fails under it: a full disk, the ending signals, the line
lost, and system calls the platform needs, each in terminal mode and in the middle of a download. Whatever happens, the file keeps
the bytes written so far, the console and the line get their settings back, and the exit status
says what ended the program: a signal ends it by that same signal."""

import errno
import os
import resource
import signal
import termios
import time
import unittest

from kivo_e2e import TCSETS2, Host, Kivo, sanitizer_report, syscall_fails, syscall_number

BANNER = b"KIVO version 1.1"
BLOCK = 1024
WRITE_FAILURE = b"\r\n** Write failure...aborting **\r\n"
SUCCESS = b"Transfer successfully completed!"


def random_file(n, seed):
    return bytes((i * 1103515245 + seed * 12345 + (i >> 7)) >> 3 & 0xFF for i in range(n))


def same_speeds(attrs):
    """Termios with the input speed field cleared when it equals the output speed: a line put
    back with both speeds set reads so, and means the same as a field of 0."""
    attrs = list(attrs)
    if attrs[4] == attrs[5]:
        attrs[2] &= ~termios.CIBAUD
    return attrs


def started(kivo):
    return kivo.wait_screen(BANNER, 10)


def partway_download(test, kivo, blocks, name=b"part.bin"):
    """Negotiates CRC and blocks of 1024 and leaves a download open after `blocks` blocks."""
    host = Host(kivo)
    test.assertTrue(started(kivo))
    test.assertTrue(host.negotiate(crc=True), kivo.screen)
    data = random_file(10 * BLOCK, blocks)
    test.assertEqual(host.download(name, data, BLOCK, stop_after=blocks), "stopped")
    return data


class FaultCase(unittest.TestCase):
    def check_restored(self, kivo, line_too=True):
        self.assertEqual(kivo.console_now(), kivo.console_before, "console settings not restored")
        if line_too:
            self.assertEqual(same_speeds(kivo.line_now()), same_speeds(kivo.line_before),
                             "line settings not restored")

    def check_clean_stderr(self, kivo):
        self.assertFalse(sanitizer_report(kivo.errors.decode("latin-1")), kivo.errors)


class DiskFull(FaultCase):
    LIMIT = 2 * BLOCK + 700  # the third block meets the end

    def limited(self):
        # As a shell leaves it: a write past the limit raises SIGXFSZ, whose default ends the
        # program with a core; kivo must take it as a failed write instead.
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (self.LIMIT, self.LIMIT))

    def test_download_meets_the_file_size_limit(self):
        with Kivo(preexec=self.limited) as kivo:
            host = Host(kivo)
            self.assertTrue(started(kivo))
            self.assertTrue(host.negotiate(crc=True))
            data = random_file(6 * BLOCK, 1)
            # Kivo refuses the third block with its failure packet 'E', which the host
            # acknowledges.
            self.assertEqual(host.download(b"full.bin", data, BLOCK), "FE")
            self.assertTrue(kivo.wait_screen(WRITE_FAILURE, 5), kivo.screen)
            self.assertNotIn(SUCCESS, kivo.screen)

            path = os.path.join(kivo.dir, "full.bin")
            with open(path, "rb") as f:
                kept = f.read()
            # Every acknowledged block is there; of the third, what the limit let through.
            self.assertGreaterEqual(len(kept), 2 * BLOCK)
            self.assertLessEqual(len(kept), self.LIMIT)
            self.assertEqual(kept, data[:len(kept)])

            # The terminal goes on, and ESC ends it as usual.
            kivo.type(b"\x1b")
            self.assertEqual(kivo.wait_exit(10)[:2], (0, 0))
            self.check_restored(kivo)
            self.check_clean_stderr(kivo)


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Signals(FaultCase):
    # Every signal whose default ends the program: those from outside (taken in order on the
    # main thread) and those of a fault (acted on in the handler), a few of each mid-download too.
    ENDING = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
              signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU, signal.SIGRTMIN)
    FAULTS = (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT)
    CASES = ([(sig, "terminal") for sig in ENDING + FAULTS] +
             [(sig, "download") for sig in (signal.SIGTERM, signal.SIGQUIT, signal.SIGSEGV)])

    def test_signal_ends_it_by_that_signal_and_restores_everything(self):
        for sig, when in self.CASES:
            with self.subTest(signal=signal.Signals(sig).name, when=when), \
                    Kivo(preexec=no_core) as kivo:
                data = None
                if when == "download":
                    data = partway_download(self, kivo, 3)
                else:
                    self.assertTrue(started(kivo))
                    # In terminal mode: once a typed key has reached the line. ThreadSanitizer's
                    # runtime now and then drops a signal sent in kivo's first milliseconds.
                    kivo.type(b"k")
                    self.assertTrue(kivo.wait(lambda: b"k" in kivo.line, 10), kivo.screen)
                kivo.signal(sig)
                ended = kivo.wait_exit(10)
                self.assertIsNotNone(ended, "still running after the signal")
                self.assertEqual(ended[:2], (None, sig))
                self.check_restored(kivo)
                if sig not in self.FAULTS:
                    self.check_clean_stderr(kivo)  # a sanitizer may report a fault's signal
                if data is not None:
                    with open(os.path.join(kivo.dir, "part.bin"), "rb") as f:
                        self.assertEqual(f.read(), data[:3 * BLOCK])

    @unittest.skipIf(os.environ.get("KIVO_TSAN"), "ThreadSanitizer's runtime drops some signals "
                     "sent while a program starts its threads")
    def test_signal_while_the_line_is_being_opened(self):
        # Right behind the banner kivo opens its line and makes it raw, while its other threads
        # start: a fault signal sent then must still leave the line as it found it, whichever
        # thread the kernel gives it to. The moment is a matter of luck, so it is tried often.
        for sig in (signal.SIGILL, signal.SIGSEGV):
            for attempt in range(60):
                with self.subTest(signal=signal.Signals(sig).name, attempt=attempt), \
                        Kivo(preexec=no_core) as kivo:
                    self.assertTrue(started(kivo))
                    kivo.signal(sig)
                    ended = kivo.wait_exit(10)
                    self.assertIsNotNone(ended, "still running after the signal")
                    self.assertEqual(ended[:2], (None, sig))
                    self.check_restored(kivo)


class LineLoss(FaultCase):
    CASES = [(line, when) for line in ("pty", "tcp") for when in ("terminal", "download")]

    def test_lost_line_is_reported_once_and_ends_with_its_status(self):
        for line, when in self.CASES:
            with self.subTest(line=line, when=when), Kivo(line=line) as kivo:
                data = None
                if when == "download":
                    data = partway_download(self, kivo, 2)
                else:
                    self.assertTrue(started(kivo))
                    if line == "pty":  # kivo holds the line once it has made it raw; a TCP
                        # line is connected before Kivo() returns
                        self.assertTrue(kivo.wait(lambda: kivo.line_now() != kivo.line_before, 10))
                kivo.pump(0.05)
                before = kivo.poll_exit()
                self.assertIsNone(before)
                lost_at = time.monotonic()
                kivo.close_line_master()
                ended = kivo.wait_exit(10)
                self.assertIsNotNone(ended, "still running with its line gone")
                # A TCP host that hangs up between transfers has ended the session in good
                # order; in the middle of one it has cut it off.
                status = 0 if line == "tcp" and when == "terminal" else 2
                self.assertEqual(ended[:2], (status, 0))
                # Reported once, at once, and with no spin on the dead descriptor while it
                # ended: the whole run cost well under a second of processor time.
                self.assertLess(time.monotonic() - lost_at, 3.0)
                self.assertLess(ended[2], 1.0)
                errors = kivo.errors.decode("latin-1")
                self.assertEqual(errors.count("\n"), 1, errors)
                self.assertIn("COM1", errors)
                self.check_restored(kivo, line_too=False)
                if data is not None:
                    with open(os.path.join(kivo.dir, "part.bin"), "rb") as f:
                        self.assertEqual(f.read(), data[:2 * BLOCK])

    def test_a_hosts_last_words_before_it_hangs_up_are_shown(self):
        # A goodbye (or NO CARRIER) and the hang-up right behind it, while kivo is still busy
        # with the screenful before: it shows every byte before the loss ends it. The timing
        # varies, so it is tried a number of times.
        screenful = bytes(0x20 + i % 60 for i in range(30000))
        for attempt in range(20):
            with self.subTest(attempt=attempt), Kivo(line="tcp") as kivo:
                self.assertTrue(started(kivo))
                kivo.send(screenful)
                kivo.send(b"Goodbye.")
                kivo.close_line_master()
                ended = kivo.wait_exit(10)
                self.assertIsNotNone(ended, "still running with its line gone")
                self.assertEqual(ended[:2], (0, 0))  # a hang-up in good order
                self.assertIn(b"Goodbye.", kivo.screen, kivo.screen[-40:])


if __name__ == "__main__":
    unittest.main()


class MissingSystemCalls(FaultCase):
    """A system call that the platform needs fails (here by a seccomp filter, as under a tight
    descriptor limit): kivo names the call and the system's reason, once, and either ends with
    status 2 or, where it has another way, goes on."""

    def preexec(self, call, error=errno.EMFILE, arg1=None):
        number = syscall_number(call)
        if number is None:
            self.skipTest("no number for %s on this machine" % call)
        return lambda: syscall_fails(number, error, arg1)

    def test_without_eventfd_it_ends_with_the_reason(self):
        # Nothing could wake the main thread: not a timer tick, not a line's receiver.
        with Kivo(preexec=self.preexec("eventfd2")) as kivo:
            ended = kivo.wait_exit(10)
            self.assertIsNotNone(ended, "kivo did not end: %r" % kivo.errors)
            self.assertEqual(ended[:2], (2, 0), kivo.errors)
            self.assertEqual(kivo.errors.count(b"eventfd: Too many open files"), 1, kivo.errors)
            self.check_restored(kivo)
            self.check_clean_stderr(kivo)

    def test_without_an_epoll_set_it_says_so_once_and_waits_by_polling(self):
        data = random_file(3 * BLOCK + 5, 3)
        with Kivo(preexec=self.preexec("epoll_create1")) as kivo:
            self.assertTrue(kivo.wait_screen(BANNER, 10), kivo.errors)
            host = Host(kivo)
            self.assertTrue(host.negotiate(crc=True), kivo.screen)
            self.assertEqual(host.download(b"polled.bin", data, BLOCK), "ok", kivo.screen)
            kivo.type(b"\x1b")
            self.assertEqual(kivo.wait_exit(10)[:2], (0, 0), kivo.errors)
            with open(os.path.join(kivo.dir, "polled.bin"), "rb") as f:
                self.assertEqual(f.read(), data)
            note = b"epoll_create1: Too many open files; waiting by polling"
            self.assertEqual(kivo.errors.count(note), 1, kivo.errors)
            self.check_clean_stderr(kivo)

    def test_a_line_that_refuses_raw_mode_is_waited_for_under_reconnect(self):
        # A device that has just come back may refuse its settings for a while; every attempt
        # to open it meets the refusal here, and kivo goes on waiting for it.
        refusing = self.preexec("ioctl", errno.EIO, TCSETS2)
        with Kivo(args=("--reconnect",), preexec=refusing) as kivo:
            waiting = b"Input/output error; waiting for it to come back"
            self.assertTrue(kivo.wait(lambda: waiting in kivo.errors, 10), kivo.errors)
            self.assertFalse(kivo.wait(lambda: kivo.exit is not None, 1.5), kivo.errors)
            self.assertEqual(kivo.errors.count(waiting), 1, kivo.errors)
            kivo.signal(signal.SIGTERM)
            self.assertEqual(kivo.wait_exit(10)[:2], (None, signal.SIGTERM), kivo.errors)
            self.check_restored(kivo)
            self.check_clean_stderr(kivo)
