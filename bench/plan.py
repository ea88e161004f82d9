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
    # Byte error rate of the line, both ways (lineemu --corrupt), and the seeds it is run with:
    # a noisy case is run once per seed instead of --runs times.
    error_rate: float = 0.0
    seeds: tuple = ()
    # KIVO only: after a failed upload the same session asks again, on a line made clean for
    # the typing and damaged again for the transfer.
    second_request: bool = False
    protocols: tuple = ()  # when given, only these are run
    seed: int = 1  # the seed of this run of a noisy case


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
    if case.protocols:
        return proto in case.protocols
    if case.error_rate:
        return proto not in ("line", "pingpong")
    return not case.rate or proto not in UNLIMITED_ONLY


def plan(quick):
    k = 1024
    big, small, slow, huge = (32 * k, 32 * k, 8 * k, 2 * MIB) if quick else (
        256 * k, 256 * k, 64 * k, 16 * MIB)

    def size_text(n):
        return "%d MiB" % (n // MIB) if n >= MIB else "%d KiB" % (n // k)

    cases = []
    for delay in (0, 10, 50, 150, 300):
        for kind in ("random", "text") if delay in (0, 50) else ("random",):
            cases.append(Case("115200-d%d-%s" % (delay, kind),
                              "115200 bit/s, %s, %s %s file" % (
                                  "no delay" if delay == 0 else "%d ms each way" % delay,
                                  size_text(big), kind), 115200, delay, kind, big))
    cases.append(Case("9600-random", "9600 bit/s, no delay, %s random file" % size_text(slow),
                      9600, 0, "random", slow))
    cases.append(Case("unlimited-random", "no rate limit, %s random file" % size_text(huge), 0,
                      0, "random", huge, cpu=True))
    cases += noisy_cases(quick, big)
    fixed = [Case("fixed-d%d" % d, "1-byte file, 115200 bit/s, %s" % (
        "no delay" if d == 0 else "%d ms each way" % d), 115200, d, "random", 1) for d in (0, 50)]
    return cases, fixed


ERROR_RATES = (1e-5, 1e-4, 3e-4, 1e-3)
SEEDS = (11, 12, 13)


def noisy_cases(quick, size):
    """Bytes damaged both ways at 115200 bit/s: each rate once per seed. The quick form keeps one
    rate and one seed, enough to show that a damaged transfer still arrives whole."""
    rates, seeds = ((3e-4,), SEEDS[:1]) if quick else (ERROR_RATES, SEEDS)
    return [Case("115200-e%g-random" % r, "115200 bit/s, no delay, %d KiB random file, %g of "
                 "the bytes damaged each way" % (size // 1024, r), 115200, 0, "random", size,
                 error_rate=r, seeds=seeds, second_request=r >= 1e-3,
                 protocols=("kivo-down", "kivo-up") if quick else ()) for r in rates]
