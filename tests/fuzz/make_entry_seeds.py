#!/usr/bin/env python3
"""Writes the seed inputs of entry_fuzz: whole host sessions as the line carries them (ENQ,
negotiation, query, downloads and uploads in both check modes, refused names, faults), each
behind the target's eight header bytes. Run from anywhere; the seeds land beside this file."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bproto import ENQ, ESC, ack, packet  # noqa: E402

START, QUICK, FULL, SMALL = 0, 1, 2, 3  # header byte 0, bits 0-1


ALT_X, TRICKLE = 1, 2  # header byte 7


def header(settings=START, upload_units=0, faults=0, limit=0, esc=(0, 0), gap=0, keys=0):
    return bytes([settings, upload_units, faults, limit, esc[0], esc[1], gap, keys])


def spoiled(seq, body, crc):
    """The packet with its last check byte off by one bit, as noise leaves it."""
    line = bytearray(packet(seq, body, crc))
    line[-1] ^= 1
    return bytes(line)


def data(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def download(name, sizes, first, crc, block):
    line = packet(first, b"TDB" + name, crc)
    seq = first
    for k, n in enumerate(sizes):
        seq = (seq + 1) % 10
        line += packet(seq, b"N" + data(min(n, block), k), crc)
    seq = (seq + 1) % 10
    return line + packet(seq, b"TC", crc)


def upload(name, packets, first, crc):
    line = packet(first, b"TUB" + name, crc)
    seq = first
    for _ in range(packets + 1):  # the data packets and the transfer-complete packet
        seq = (seq + 1) % 10
        line += ack(seq)
    return line


ENQ_B = bytes([ENQ])
SEEDS = {
    "negotiate_full": header() + ENQ_B + packet(1, b"+\x01\x01\x08\x01", False) + ack(2),
    "negotiate_zero": header() + ENQ_B + packet(1, b"+\x00\x00\x00\x00", False) + ack(2),
    "negotiate_high": header() + ENQ_B + packet(1, b"+\xff\xff\xff\xff", False) + ack(2),
    "query": header() + ENQ_B + packet(1, b"?\x01", False) + ack(2),
    "identify_then_foreign": header() + bytes([ESC]) + ENQ_B + packet(1, b"X", False) + ack(2),
    "download_simple": header() + ENQ_B + download(b"get.bin", [511, 511, 100], 1, False, 511),
    "download_crc": header(FULL) + download(b"sub/get.bin", [1024, 1024, 3], 1, True, 1024),
    "download_empty_packet": header(QUICK) + download(b"e.bin", [0, 10], 1, False, 512),
    "download_bad_end": header(SMALL) + packet(1, b"TDBx", True) + packet(2, b"TX", True),
    "download_host_failure": header(SMALL) + packet(1, b"TDBx", True) + packet(2, b"FA", True),
    "download_disk_full": header(QUICK, faults=4, limit=3)
    + download(b"full.bin", [512, 512, 512], 1, False, 512),
    "download_create_fails": header(faults=2) + ENQ_B + packet(1, b"TDBno.bin", False) + ack(2),
    "download_esc": header(FULL, esc=(20, 0)) + download(b"esc.bin", [1024] * 3, 1, True, 1024),
    "upload_simple": header(upload_units=12) + ENQ_B + upload(b"put.bin", 3, 1, False),
    "upload_crc_window2": header(FULL, upload_units=40) + upload(b"put.bin", 4, 1, True),
    "upload_read_error": header(QUICK, upload_units=20, faults=8, limit=9)
    + upload(b"r.bin", 2, 1, False),
    "upload_missing": header(faults=1) + ENQ_B + packet(1, b"TUBnone", False) + ack(2),
    "name_parent": header() + ENQ_B + packet(1, b"TDB../x", False) + ack(2),
    "name_absolute": header() + ENQ_B + packet(1, b"TUB/etc/passwd", False) + ack(2),
    "name_hidden": header() + ENQ_B + packet(1, b"TDBsub/.profile", False) + ack(2),
    "name_drive": header() + ENQ_B + packet(1, b"TDBC:x", False) + ack(2),
    "name_long": header() + ENQ_B + packet(1, b"TDB" + b"n" * 300, False) + ack(2),
    "name_nul": header() + ENQ_B + download(b"a.bin\x00/etc/x", [5], 1, False, 511),
    # An empty packet with the number of one just refused: of no type, never the refused one's.
    "download_empty_after_refused": header(QUICK) + packet(1, b"TDBe.bin", False)
    + spoiled(2, b"Nsecret", False) + packet(2, b"", False) + packet(3, b"Nok", False)
    + packet(4, b"TC", False),
    "download_empty_after_refused_end": header(FULL) + packet(1, b"TDBe.bin", True)
    + spoiled(2, b"TC", True) + packet(2, b"", True) + packet(3, b"TC", True),
    "first_empty_after_refused": header() + ENQ_B + spoiled(1, b"+\x01\x01\x08\x01", False)
    + packet(1, b"", False) + ack(2),
    # Trickled bytes: a packet without an end, stray bytes in an acknowledgement wait.
    "download_trickled_no_etx": header(QUICK, keys=TRICKLE) + packet(1, b"TDBt.bin", False)
    + b"\x10B2N" + b"y" * 3000,
    "upload_trickled_strays": header(QUICK, upload_units=8, keys=TRICKLE)
    + packet(1, b"TUBs.bin", False) + b"x" * 3000,
    # Keys typed during waits: ESC in a silent upload, Alt-X under one exchange after another.
    "upload_silent_esc": header(QUICK, upload_units=8, esc=(3, 0), gap=4)
    + packet(1, b"TUBs.bin", False) + b"zzzzzzzz",
    "flood_alt_x": header(QUICK, esc=(4, 0), keys=ALT_X)
    + b"".join(packet(1 + k % 9, b"?\x01", False) for k in range(12)),
    "two_exchanges": header(upload_units=3) + ENQ_B + packet(1, b"+\x01\x00\x04\x01", False)
    + ack(2) + packet(3, b"TUBa", True) + ack(4) + ack(5),
}

for name, content in SEEDS.items():
    with open(os.path.join(HERE, "entry_seeds", name), "wb") as f:
        f.write(content)
