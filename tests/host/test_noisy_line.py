"""kivo and kivo-host over the benchmark's line emulator with one byte in a thousand damaged each
way (a fixed seed): a download completes, and an upload completes when the user asks for it
again in the same session, at the block size the host then offers. The runner compares every
file byte for byte. KIVO_BUILD names the build directory."""

import os
import sys
import tempfile
import unittest
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

import plan  # noqa: E402
import runner  # noqa: E402
import testfiles  # noqa: E402

SIZE = 64 * 1024
RATE = 1e-3
SEED = 11


class NoisyLine(unittest.TestCase):
    def setUp(self):
        # The runner leaves the programs' pipes to the collector; that is not this test's.
        warnings.simplefilter("ignore", ResourceWarning)
        self.tools = runner.find_tools(os.environ["KIVO_BUILD"])
        self.assertTrue(runner.available(self.tools, "kivo-down"))
        self.dir = Path(tempfile.mkdtemp(prefix="noisy-"))
        self.file = testfiles.make_file(self.dir / "noise.bin", "random", SIZE, 7)

    def transfer(self, upload):
        case = plan.Case("noisy", "noisy", 115200, 0, "random", SIZE, error_rate=RATE,
                         seeds=(SEED,), seed=SEED, second_request=True)
        work = Path(tempfile.mkdtemp(prefix="run-", dir=self.dir))
        return runner.run_kivo(self.tools, case, self.file, upload, work)

    def test_download_completes(self):
        o = self.transfer(upload=False)
        self.assertTrue(o.ok, o.note)
        self.assertEqual(o.request, 1)

    def test_upload_completes_when_asked_again(self):
        o = self.transfer(upload=True)
        self.assertTrue(o.ok, o.note)


if __name__ == "__main__":
    unittest.main()
