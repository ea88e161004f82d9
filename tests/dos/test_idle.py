"""cpu_idle in DOSBox (see idletest.cpp): it halts when nothing happens, and neither the bytes
sent nor the bytes received wait for a timer tick because of it."""

import os
import re
import sys

sys.dont_write_bytecode = True
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox import DosBox  # noqa: E402

IDLETEST = os.environ["KIVO_IDLETEST_COM"]
SEND_COUNT = 4096
BURST_COUNT = 25
BURST_SIZE = 2
HELD_COUNT = 20
TICKS_PER_SECOND = 1193182 / 65536
# Ticks the line needs for SEND_COUNT bytes of 10 bits at 115200 bit/s.
SEND_LINE_TICKS = SEND_COUNT * 10 / 115200 * TICKS_PER_SECOND


class IdleInDosBox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with DosBox({"IDLETEST.COM": IDLETEST}, ["IDLETEST > OUT.TXT"], timeout=90) as box:
            line = box.line
            cls.ready = line.read_until(b"READY\r\n", timeout=30)
            cls.sent = line.read_exactly(SEND_COUNT, timeout=30)
            cls.burst_answers = b""
            for i in range(BURST_COUNT):
                line.send(bytes(range(i, i + BURST_SIZE)))
                answer = line.read_exactly(1, timeout=5)
                cls.burst_answers += answer
                if not answer:
                    break
            for i in range(HELD_COUNT):
                line.send(bytes([i]))
                time.sleep(0.02)
            box.finish()
            out = box.read("OUT.TXT").decode(errors="replace")
        print("\n" + out, end="")
        cls.figures = {m[0]: (int(m[1]), int(m[2]))
                       for m in re.findall(r"(\w+): (\d+) \D+ (\d+)", out)}

    def test_an_idle_loop_halts_until_the_next_tick(self):
        self.assertTrue(self.ready.endswith(b"READY\r\n"), self.ready)
        calls, ticks = self.figures["idle"]
        self.assertGreaterEqual(ticks, 18)
        # One call a tick when halted, one more for the transmitter that had just finished and
        # for the tick that was running when the loop began; a busy poll makes thousands.
        self.assertLessEqual(calls, ticks + 3)

    def test_bytes_sent_go_at_the_line_rate(self):
        self.assertEqual(self.sent, bytes(i & 0xFF for i in range(SEND_COUNT)))
        count, ticks = self.figures["send"]
        self.assertEqual(count, SEND_COUNT)
        # A transmit wait that halts loses up to a tick per byte or per drain.
        self.assertLessEqual(ticks, 2 * SEND_LINE_TICKS + 2)

    def test_a_halt_ends_at_each_byte_received(self):
        self.assertEqual(self.burst_answers, b"+" * BURST_COUNT)
        for part, count in (("burst", BURST_COUNT * BURST_SIZE), ("held", HELD_COUNT)):
            with self.subTest(part):
                self.assertEqual(self.figures[part], (count, 0))


if __name__ == "__main__":
    unittest.main()
