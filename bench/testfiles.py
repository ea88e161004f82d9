"""The benchmark's test files and the B protocol's own figures for them.

Files are made from a seed, so every run and every build moves the same bytes: random bytes, or
plain text of lines up to 72 characters (LF line ends, no other control characters).

The bound of the B protocol on a line with delay. A data packet on the line is DLE 'B', the
sequence digit, the type 'N', the 1024 data bytes with the six masked values (ETX ENQ DLE XON
XOFF NAK) doubled, ETX and the two CRC bytes, each doubled if masked: P bytes, counted exactly
for the file sent (its blocks, their sequence digits and CRCs), taking P_time = 10 P / rate on
the wire. The ceiling without delay is then data bytes / line bytes (about 0.970 for random
data, 0.993 for text with no control characters). With a window of two, the sender may start
packet k+2 only when the acknowledgement of packet k (DLE and a digit: ack_time = 20 / rate)
has come back, and the receiver sends it when the last byte of packet k has arrived, one-way
delay d after it left. With RTT = 2d:

    start(k+1) >= end(k) = start(k) + P_time            (one wire)
    start(k+2) >= end(k) + d + ack_time + d = start(k) + P_time + RTT + ack_time

so when RTT + ack_time > P_time the window, not the wire, sets the pace: two packets leave in
every P_time + RTT + ack_time, and

    bound = min(1, 2 P_time / (P_time + RTT + ack_time)) x ceiling.

This is the steady state of the data phase. A whole transfer also pays fixed round trips (the
command's echo, ENQ and its reply, the parameter packet, the request, the closing packet and
its acknowledgement), which the table of fixed costs (a 1-byte file) shows for every protocol;
the figure beside the bound with those taken out is the data phase alone.
"""

import binascii
import random

MIB = 1 << 20
MASKED = frozenset((0x03, 0x05, 0x10, 0x11, 0x13, 0x15))
BLOCK = 1024            # Quick B blocks, as kivo-host offers them by default (--block 8)
FIRST_DATA_SEQ = 4      # kivo-host numbers: ENQ resets to 0, '+' is 1 and 2, the request 3


WORDS = ("the of and to in is that it was for on are as with his they at be this from have or by "
         "one had not but what all were when we there can an your which their said if do will "
         "each about how up out them then she many some so these would other into has more her "
         "two like him see time could no make than first been its who now people my made over "
         "did down only way find use may water long little very after words called just where "
         "most know get through back much go good new write our me man too any day same right "
         "look think also around another came come work three word must because does part line "
         "modem host file packet block transfer terminal serial board message door").split()


def text_bytes(size, seed):
    """Plain text of lines up to 72 characters, LF line ends, no other control characters."""
    rng = random.Random(seed)
    out, total = [], 0
    while total < size:
        words, length = [], 0
        while length < 60:
            w = rng.choice(WORDS)
            words.append(w)
            length += len(w) + 1
        line = (" ".join(words).capitalize() + ".\n").encode()
        out.append(line)
        total += len(line)
    return b"".join(out)[:size]


def make_file(path, kind, size, seed):
    data = text_bytes(size, seed) if kind == "text" else random.Random(seed).randbytes(size)
    path.write_bytes(data)
    return path


def b_line_bytes(data):
    """Bytes that the data packets of `data` take on the line, counted exactly, and their count."""
    total, packets = 0, 0
    for i in range(0, len(data), BLOCK):
        block = data[i:i + BLOCK]
        seq = (FIRST_DATA_SEQ + packets) % 10
        crc = binascii.crc_hqx(bytes((0x30 + seq, ord("N"))) + block + b"\x03", 0xFFFF)
        masked = sum(block.count(bytes((m,))) for m in MASKED)
        masked += ((crc >> 8) in MASKED) + ((crc & 0xFF) in MASKED)
        # DLE 'B' digit 'N' ETX and two CRC bytes, the data, and a DLE for each masked byte
        total += 7 + len(block) + masked
        packets += 1
    return total, packets


def b_bound(data, rate, delay_ms, window=2):
    line_bytes, packets = b_line_bytes(data)
    ceiling = len(data) / line_bytes
    p_time = 10.0 * line_bytes / packets / rate
    rtt = 2 * delay_ms / 1000.0
    ack_time = 20.0 / rate
    factor = min(1.0, window * p_time / (p_time + rtt + ack_time))
    return dict(ceiling=ceiling, p_bytes=line_bytes / packets, p_time=p_time, rtt=rtt,
                ack_time=ack_time, factor=factor, bound=factor * ceiling)
