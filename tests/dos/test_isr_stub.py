"""The interrupt entry stub in DOSBox, entered while the main thread has foreign segment
registers and garbage in ESP's upper half (see isrtest.cpp): every byte of 0..255 sent to COM1
must come back in order, and the program must say it received all 256."""

import os
import sys

sys.dont_write_bytecode = True
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox import DosBox  # noqa: E402

ISRTEST = os.environ["KIVO_ISRTEST_COM"]


class InterruptStub(unittest.TestCase):
    def test_bytes_arrive_through_the_stub_with_foreign_segments(self):
        pattern = bytes(range(256))
        with DosBox({"ISRTEST.COM": ISRTEST}, ["ISRTEST > OUT.TXT"], timeout=60) as box:
            ready = box.line.read_until(b"READY\r\n", timeout=30)
            self.assertTrue(ready.endswith(b"READY\r\n"), ready)
            box.line.send(pattern)
            echo = box.line.read_exactly(len(pattern), timeout=30)
            box.finish()
            out = box.read("OUT.TXT")
        self.assertEqual(echo, pattern)
        self.assertIn(b"ISRTEST received 256 bytes", out)


if __name__ == "__main__":
    unittest.main()
