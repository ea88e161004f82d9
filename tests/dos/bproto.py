"""The host's view of the B protocol's line form, written independently of the C++ code so
that the DOS test checks the program's bytes against a second reading of the protocol."""

DLE, ETX, ENQ, NAK, ESC = 0x10, 0x03, 0x05, 0x15, 0x1B
MASKED = {0x03, 0x05, 0x10, 0x11, 0x13, 0x15}


def simple_checksum(data):
    value = 0
    for b in data:
        value <<= 1
        if value > 255:
            value = (value & 0xFF) + 1
        value += b
        if value > 255:
            value = (value & 0xFF) + 1
    return value


def crc16(data, value=0xFFFF):
    for b in data:
        value ^= b << 8
        for _ in range(8):
            value = ((value << 1) ^ 0x1021 if value & 0x8000 else value << 1) & 0xFFFF
    return value


def mask(data):
    out = bytearray()
    for b in data:
        out += bytes([DLE, b + 0x40]) if b in MASKED else bytes([b])
    return bytes(out)


def packet(seq, body, crc):
    """DLE 'B', the sequence digit, the masked type and payload, ETX and the check value."""
    covered = bytes([0x30 + seq]) + body + bytes([ETX])
    check = crc16(covered).to_bytes(2, "big") if crc else bytes([simple_checksum(covered)])
    return bytes([DLE, ord("B"), 0x30 + seq]) + mask(body) + bytes([ETX]) + mask(check)


def ack(seq):
    return bytes([DLE, 0x30 + seq])
