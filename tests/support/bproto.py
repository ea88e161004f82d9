"""The B protocol's line form for the Python tests (the DOS session, the reliability tests, the
soak and the fuzz seeds): one codec, written from the rules independently of the C++ code, so
that the programs' bytes are checked against a second reading of the protocol. It is the
Python twin of tests/support/wire.h: packets and acknowledgements framed, and what a terminal
transmits parsed back into units."""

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
    """DLE 'B', the sequence byte, the masked type and payload, ETX and the check value. The
    sequence byte is '0' + seq, taken modulo 256, so a hostile host may send any byte there."""
    number = (0x30 + seq) & 0xFF
    covered = bytes([number]) + body + bytes([ETX])
    check = crc16(covered).to_bytes(2, "big") if crc else bytes([simple_checksum(covered)])
    return bytes([DLE, ord("B"), number]) + mask(body) + bytes([ETX]) + mask(check)


def ack(seq):
    return bytes([DLE, 0x30 + seq])


class Parser:
    """Splits what kivo transmits into units: ('packet', seq, body, check_ok), ('ack', seq),
    ('nak',), ('enq',), ('other', byte). `crc` is the check mode kivo frames in."""

    def __init__(self):
        self.crc = False
        self.units = []
        self._state = "idle"
        self._seq = 0
        self._body = bytearray()
        self._check = bytearray()

    def feed(self, data):
        for b in data:
            self._take(b)

    def _take(self, b):
        s = self._state
        if s == "idle":
            if b == DLE:
                self._state = "dle"
            elif b == NAK:
                self.units.append(("nak",))
            elif b == ENQ:
                self.units.append(("enq",))
            else:
                self.units.append(("other", b))
        elif s == "dle":
            if b == ord("B"):
                self._state = "seq"
            else:
                self._state = "idle"
                if 0x30 <= b <= 0x39:
                    self.units.append(("ack", b - 0x30))
                else:
                    self.units.append(("other", b))
        elif s == "seq":
            self._seq, self._body, self._check = b - 0x30, bytearray(), bytearray()
            self._state = "data"
        elif s in ("data", "check"):
            if b == DLE:
                self._state += "_dle"
            elif s == "data" and b == ETX:
                self._state = "check"
                self._check_done()
            else:
                self._store(b)
        elif s in ("data_dle", "check_dle"):
            self._state = s[:-4]
            self._store(b & 0x1F)

    def _store(self, b):
        if self._state == "data":
            self._body.append(b)
        else:
            self._check.append(b)
            self._check_done()

    def _check_done(self):
        need = 2 if self.crc else 1
        if len(self._check) < need:
            return
        covered = bytes([0x30 + self._seq]) + bytes(self._body) + bytes([ETX])
        if self.crc:
            ok = crc16(covered) == int.from_bytes(self._check, "big")
        else:
            ok = simple_checksum(covered) == self._check[0]
        self.units.append(("packet", self._seq, bytes(self._body), ok))
        self._state = "idle"
