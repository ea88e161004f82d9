"""KIVO.COM in DOSBox, COM1 on a loopback null-modem link to this test, which plays the host.

One DOSBox session runs, in this order: KIVO with a bad port (the usage text and exit status
1), REGS SET (puts distinctive values into COM1's
registers, the 8259 mask, and reports them), KEYSTUFF (types ESC once the host has sent its
end marker), KIVO FULL 1 115200 with its output in OUT.TXT, and REGS again. On the line the
test first checks, byte for byte against its own reading of the protocol, the ENQ reply, the
identification reply, a parameter negotiation and a query answered in CRC mode. Then, when
kivo-host is built, it joins the line to kivo-host and types, as a user at the host's prompt
would, a download and an upload of a 100 KB random file (CRC, block 1024, send-ahead). Last it
sends the end marker; KIVO quits on the typed ESC and DOSBox ends.
"""

import os
import re
import sys

sys.dont_write_bytecode = True
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import bproto  # noqa: E402
from dosbox import DosBox  # noqa: E402
from relay import HostRelay  # noqa: E402

# KIVO_STACK_REPORT: the program is the test build KIVOSTK.COM, which also writes STACK.TXT.
STACK_REPORT = bool(os.environ.get("KIVO_STACK_REPORT"))
# KIVO_HOST_FAULTS: faults kivo-host puts on the line in each transfer ("corrupt:10 lose:30"),
# so that the transfers also go through the reader's NAK and the sender's resynchronisation.
HOST_FAULTS = os.environ.get("KIVO_HOST_FAULTS", "").split()
FILES = {
    "KIVO.COM": os.environ["KIVO_KIVOSTK_COM" if STACK_REPORT else "KIVO_COM"],
    "KEYSTUFF.COM": os.environ["KIVO_KEYSTUFF_COM"],
    "REGS.COM": os.environ["KIVO_REGS_COM"],
}
KIVO_HOST = os.environ.get("KIVO_HOST")
COMMANDS = [
    "KIVO half 3 > USAGE.TXT",
    # The shell creates the file whatever the test says; the word in it is the answer.
    "IF ERRORLEVEL 1 IF NOT ERRORLEVEL 2 ECHO one> USAGE.RC",
    "REGS SET > REGS0.TXT",
    "KEYSTUFF",
    "KIVO FULL 1 115200 > OUT.TXT",
    "IF NOT ERRORLEVEL 1 ECHO zero> KIVO.RC",
    "REGS > REGS1.TXT",
]
END_MARKER = b"\r\n<<KIVO-TEST-DONE>>\r\n"
ENQ_REPLY = b"\x10+\x100"
IDENTIFICATION = b"#VCO,PB,DT,+74\r"
TRANSFER_SIZE = 100 * 1024


def wait_for_enq_reply(line):
    """KIVO answers ENQ only once it runs; until then DOSBox's UART drops what comes. So ENQ is
    offered every half second. Returns (first reply, what came after it)."""
    for _ in range(60):
        line.send(bytes([bproto.ENQ]))
        reply = line.read_until(ENQ_REPLY, timeout=0.5)
        if reply.endswith(ENQ_REPLY):
            return reply, line.drain(quiet=1.0)
    return b"", b""


class Session:
    """Everything the DOS side said, gathered in one run; the tests below judge it."""

    def run(self):
        self.transfers = {}
        self.host_log = ""
        self.tmp = tempfile.TemporaryDirectory(prefix="kivo-dos-host-")
        self.host_dir = os.path.join(self.tmp.name, "served")
        os.mkdir(self.host_dir)
        files = dict(FILES)
        if KIVO_HOST:
            # The upload's source goes onto drive C: before DOSBox starts: DOSBox caches the
            # folder's listing when it mounts it.
            self.transfers = {"DOWN.BIN": os.urandom(TRANSFER_SIZE),
                              "UP.BIN": os.urandom(TRANSFER_SIZE)}
            with open(os.path.join(self.host_dir, "DOWN.BIN"), "wb") as f:
                f.write(self.transfers["DOWN.BIN"])
            files["UP.BIN"] = os.path.join(self.tmp.name, "UP.BIN")
            with open(files["UP.BIN"], "wb") as f:
                f.write(self.transfers["UP.BIN"])
        with DosBox(files, COMMANDS, timeout=240) as box:
            line = box.line
            try:
                self.talk(line)
                if KIVO_HOST:
                    log = os.path.join(self.tmp.name, "kivo-host.log")
                    faults = [a for f in HOST_FAULTS for a in ("--fault", f)]
                    with HostRelay(KIVO_HOST, self.host_dir, line, log, faults) as relay:
                        self.host_log = relay.run(["DOWNLOAD DOWN.BIN", "UPLOAD UP.BIN"])
            finally:
                try:
                    line.send(END_MARKER)
                except OSError:
                    pass  # DOSBox already gone: the error that ended the script tells why
                self.drive = box.finish()
                self.out = box.read("OUT.TXT")
                self.usage = box.read("USAGE.TXT")
                self.statuses = (box.read("USAGE.RC"), box.read("KIVO.RC"))
                self.regs_before = box.read("REGS0.TXT").decode()
                self.regs_after = box.read("REGS1.TXT").decode()
                if STACK_REPORT:
                    self.stacks = box.read("STACK.TXT").decode()
                self.dos_files = {n: box.read(n) for n in os.listdir(self.drive)
                                  if n.endswith(".BIN")}

    def talk(self, line):
        self.enq_reply, self.enq_extra = wait_for_enq_reply(line)
        line.send(bytes([bproto.ESC]))
        self.identification = line.read_until(b"\r", timeout=5) + line.drain(quiet=0.5)

        # The host's parameter packet asks for send-ahead, 1024-byte blocks and the CRC; the
        # answer still travels under the simple checksum in force after the ENQ.
        line.send(bproto.packet(1, b"+\x01\x01\x08\x01", crc=False))
        expected = bproto.packet(2, b"+\x01\x01\x08\x01\x01", crc=False)
        self.negotiation = line.read_exactly(len(expected), timeout=15)
        line.send(bproto.ack(2))
        # A query now goes both ways with the CRC.
        line.send(bproto.packet(3, b"?\x07", crc=True))
        expected = bproto.packet(4, b"?\x01", crc=True)
        self.query = line.read_exactly(len(expected), timeout=15)
        line.send(bproto.ack(4))
        self.after_query = line.drain(quiet=0.5)


class KivoInDosBox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session()
        cls.s.run()
        # The host's own account of each transfer: bytes, time and rate.
        print("\n" + cls.s.host_log, end="")

    @classmethod
    def tearDownClass(cls):
        cls.s.tmp.cleanup()

    def test_banner_comes_first(self):
        self.assertTrue(self.s.out.startswith(b"KIVO version 1.1, 1/27/88\r\n"), self.s.out[:80])

    def test_exit_status_is_1_after_the_usage_text_and_0_after_esc(self):
        self.assertEqual(self.s.usage, b"KIVO version 1.1, 1/27/88\r\n"
                         b"\r\n usage:  KIVO [[[HALF|FULL] PORTNUMBER] BAUDRATE]\r\n")
        self.assertEqual(self.s.statuses, (b"one\r\n", b"zero\r\n"))

    def test_enq_is_answered_with_the_enq_reply(self):
        self.assertEqual(self.s.enq_reply[-len(ENQ_REPLY):], ENQ_REPLY)
        # ENQs offered before KIVO listened are lost or answered, never answered otherwise.
        self.assertEqual(self.s.enq_extra.replace(ENQ_REPLY, b""), b"")

    def test_esc_is_answered_with_the_identification(self):
        self.assertEqual(self.s.identification, IDENTIFICATION)

    def test_parameter_packet_is_answered_and_takes_effect(self):
        self.assertEqual(self.s.negotiation,
                         bproto.packet(2, b"+\x01\x01\x08\x01\x01", crc=False))
        self.assertEqual(self.s.query, bproto.packet(4, b"?\x01", crc=True))
        self.assertEqual(self.s.after_query, b"")
        self.assertIn(b"\r\n*** Quick B is in effect ***\r\n*** Using CRC ***\r\n"
                      b"*** Send-Ahead enabled ***\r\n", self.s.out)

    def test_port_is_given_back_as_found(self):
        before = dict(re.findall(r"(\w+)=([0-9A-F:]+)", self.s.regs_before))
        after = dict(re.findall(r"(\w+)=([0-9A-F:]+)", self.s.regs_after))
        self.assertEqual(before["IER"], "08")  # REGS SET took hold
        self.assertEqual(before["LCR"], "1A")
        for reg in ("VECTOR", "IER", "LCR", "PIC", "INT23", "INT24"):
            self.assertEqual(after[reg], before[reg], reg)
        # The rate and the modem lines stay as KIVO set them, so a call is not dropped.
        self.assertEqual(after["MCR"], "0B")
        self.assertEqual(after["DIVISOR"], "0001")

    @unittest.skipUnless(STACK_REPORT, "only the test build reports its stacks")
    def test_stacks_keep_a_margin(self):
        # A stack that overflows runs silently into the receive ring below it, so a quarter
        # of each must never have been touched, transfers and their recoveries included.
        print(f"\nstack depth: {self.s.stacks.strip()}")
        for name, used, size in re.findall(r"(\w+)=(\d+)/(\d+)", self.s.stacks):
            self.assertLess(int(used), int(size) * 3 // 4, name)

    @unittest.skipUnless(KIVO_HOST, "kivo-host is not built")
    def test_download_and_upload_arrive_whole(self):
        self.assertEqual(self.s.dos_files.get("DOWN.BIN"), self.s.transfers["DOWN.BIN"])
        with open(os.path.join(self.s.host_dir, "UP.BIN"), "rb") as f:
            self.assertEqual(f.read(), self.s.transfers["UP.BIN"])
        out = self.s.out
        # Each transfer ran under the negotiated CRC, 1024-byte blocks and send-ahead: the
        # entry banner of its own exchange says so.
        banner = (b"*** Quick B is in effect ***\r\n*** Using CRC ***\r\n"
                  b"*** Send-Ahead enabled ***\r\n")
        self.assertIn(banner + b'Receiving "DOWN.BIN"\r\n', out)
        self.assertIn(banner + b'Sending "UP.BIN"\r\n', out)
        self.assertEqual(out.count(b"\r\nTransfer successfully completed!\r\n"), 2)
        # The last progress line of each shows the whole file: 100 blocks of 1024 bytes up; the
        # host may send shorter ones where the line damages its packets (the faults here do).
        self.assertRegex(out, rb"Block # *\d+,    102400 Bytes, at +\d+cps\r")
        self.assertRegex(out, rb"Block # 100,    102400 Bytes, at +\d+cps 100% Complete\r")


if __name__ == "__main__":
    unittest.main()
