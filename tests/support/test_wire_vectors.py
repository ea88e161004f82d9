"""The Python test encoder against the shared vectors (wire_vectors.txt), which the C++ one
(wire.cpp) must reproduce too; the packets and acknowledgements are also parsed back."""

import os
import unittest

import bproto

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wire_vectors.txt")


def hex_bytes(tokens):
    return bytes(int(t, 16) for t in tokens)


class WireVectors(unittest.TestCase):
    def test_the_encoder_and_the_parser_reproduce_every_vector(self):
        vectors = 0
        with open(VECTORS) as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                with self.subTest(line=line):
                    left, right = line.split("=")
                    tokens = left.split()
                    kind, want = tokens.pop(0), hex_bytes(right.split())
                    mode = tokens.pop(0) if kind in ("check", "packet") else None
                    self.assertIn(mode, (None, "simple", "crc"))
                    n = int(tokens.pop(0)) if kind in ("packet", "ack") else None
                    args = hex_bytes(tokens)
                    crc = mode == "crc"
                    if kind == "check":
                        got = (bproto.crc16(args).to_bytes(2, "big") if crc
                               else bytes([bproto.simple_checksum(args)]))
                        self.assertEqual(got, want)
                    elif kind == "mask":
                        self.assertEqual(bproto.mask(args), want)
                    elif kind == "packet":
                        self.assertEqual(bproto.packet(n, args, crc), want)
                        parser = bproto.Parser()
                        parser.crc = crc
                        parser.feed(want)
                        self.assertEqual(parser.units, [("packet", n, args, True)])
                    elif kind == "ack":
                        self.assertEqual(bproto.ack(n), want)
                        parser = bproto.Parser()
                        parser.feed(want)
                        self.assertEqual(parser.units, [("ack", n)])
                    else:
                        self.fail("no such kind of vector: " + kind)
                vectors += 1
        self.assertGreater(vectors, 0)


if __name__ == "__main__":
    unittest.main()
