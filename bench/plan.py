"""The benchmark's plan: the cases (line rate, delay, file), the protocols compared, and which of
them can run with the programs at hand.
"""

import dataclasses

from testfiles import MIB


@dataclasses.dataclass(frozen=True)
class Case:
    key: str
    title: str
    rate: int
    delay_ms: float
    kind: str
    size: int
    cpu: bool = False


PROTOCOLS = [
    ("line", "the line alone"),
    ("kivo-down", "KIVO download"),
    ("kivo-up", "KIVO upload"),
    ("zmodem", "ZMODEM (lrzsz sz/rz)"),
    ("ckermit", "C-Kermit (FAST)"),
    ("gkermit", "G-Kermit"),
    ("pingpong", "ping-pong, window of two"),
]
PEERS = ["zmodem", "ckermit", "gkermit"]
# Run only where no rate limit paces the line: bench/pingpong, the ceiling of a window of two
# over the relay itself. On a paced line that ceiling is the line's rate or the B bound.
UNLIMITED_ONLY = {"pingpong"}


def runs_in(case, proto):
    """Whether proto is run, and shown, in case."""
    return not case.rate or proto not in UNLIMITED_ONLY


def plan(quick):
    k = 1024
    big, small, slow, huge = (32 * k, 32 * k, 8 * k, 2 * MIB) if quick else (
        256 * k, 256 * k, 64 * k, 16 * MIB)

    def size_text(n):
        return "%d MiB" % (n // MIB) if n >= MIB else "%d KiB" % (n // k)

    cases = []
    for delay in (0, 50):
        for kind in ("random", "text"):
            cases.append(Case("115200-d%d-%s" % (delay, kind),
                              "115200 bit/s, %s, %s %s file" % (
                                  "no delay" if delay == 0 else "%d ms each way" % delay,
                                  size_text(big), kind), 115200, delay, kind, big))
    cases.append(Case("9600-random", "9600 bit/s, no delay, %s random file" % size_text(slow),
                      9600, 0, "random", slow))
    cases.append(Case("unlimited-random", "no rate limit, %s random file" % size_text(huge), 0,
                      0, "random", huge, cpu=True))
    fixed = [Case("fixed-d%d" % d, "1-byte file, 115200 bit/s, %s" % (
        "no delay" if d == 0 else "%d ms each way" % d), 115200, d, "random", 1) for d in (0, 50)]
    return cases, fixed
