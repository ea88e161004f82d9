#!/usr/bin/env python3
"""The include check on small trees of its own: a clean house passes, and each kind of line
against the graph (a core folder above its links, a platform reaching up to kivo-host or across
to the other platform, pc/ including the project) is named."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_includes.py")
GRAPH = ["serial=", "protocol=serial", "--outer", "platform/linux=pc,serial,protocol",
         "platform/dos=pc,serial,protocol", "host=pc,serial,protocol,platform"]
CLEAN = {
    "pc/pc.h": "#include <cstdint>\n",
    "serial/serial.cpp": '#include "serial/serial.h"\n#include "pc/pc.h"\n',
    "serial/serial.h": "#include <cstdint>\n",
    "protocol/framing.cpp": '#include "serial/serial.h"\n',
    "platform/linux/uart.cpp": '#include <thread>\n#include "protocol/protocol.h"\n'
                               '#include "platform/linux/uart.h"\n',
    "platform/dos/pc.cpp": '#include "pc/pc.h"\n',
    "host/main.cpp": '#include "platform/linux/linux_pc.h"\n#include "protocol/protocol.h"\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), root, *GRAPH], capture_output=True,
                              text=True, timeout=30)
        return done.returncode, done.stdout


class IncludeGraph(unittest.TestCase):
    def test_a_clean_house_passes(self):
        status, out = run(CLEAN)
        self.assertEqual(status, 0, out)

    def test_each_line_against_the_graph_is_named(self):
        cases = [
            ("serial/serial.cpp", '#include "protocol/protocol.h"\n', "serial/serial.cpp:1"),
            ("serial/serial.cpp", "#include <vector>\n", "<vector>"),
            ("platform/linux/uart.cpp", '#include "host/host.h"\n', "platform/linux/uart.cpp:1"),
            ("platform/linux/uart.cpp", '#include "platform/dos/dos.h"\n', "platform/dos/dos.h"),
            ("pc/pc.h", '#include "serial/serial.h"\n', "pc/pc.h:1"),
        ]
        for name, text, named in cases:
            with self.subTest(name=name, text=text):
                files = dict(CLEAN)
                files[name] = text
                status, out = run(files)
                self.assertEqual(status, 1, out)
                self.assertIn(named, out)


if __name__ == "__main__":
    unittest.main()
