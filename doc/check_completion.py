#!/usr/bin/env python3
"""Checks the bash completion in a bash without the bash-completion package (its helpers
absent, as on a machine that lacks it): each case completes the words given and nothing is said
on standard error.

usage: check_completion.py COMPLETION KIVO KIVO_HOST
"""
import re
import subprocess
import sys

SERIAL = re.compile(r"^/dev/(serial(/by-id(/.*)?)?/?|tty(S|USB|ACM)[0-9]*|pts(/[0-9]*)?/?)$")

# (program, words of the command line as bash splits them, the last being completed,
#  words that must be offered, a check every offer must pass or None)
CASES = [
    ("kivo", ["--com1", ""], ["tcp:", "telnet:", "rfc2217:"], None),
    ("kivo", ["--com1", "te"], ["telnet:"], None),
    ("kivo", ["--com2", "rfc"], ["rfc2217:"], None),
    ("kivo", ["--com1", "=", ""], ["tcp:", "telnet:", "rfc2217:"], None),
    ("kivo", ["--com1", "/dev/tty"], [], SERIAL.match),
    ("kivo", ["--com1", "=", "/dev/"], [], SERIAL.match),
    ("kivo", ["--fl"], ["--flow"], None),
    ("kivo", ["--flow", "c"], ["cts"], None),
    ("kivo", ["F"], ["FULL"], None),
    ("kivo", ["--format", "7"], ["7E1"], None),
    ("kivo-host", ["--max-s"], ["--max-sessions"], None),
    ("kivo-host", ["--line", "tc"], ["tcp:"], None),
]

SCRIPT = r"""
source "$1"; shift
prog=$1; shift
COMP_WORDS=("$prog" "$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=()
_kivo "$PROGRAM" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


def main():
    completion, kivo, kivo_host = sys.argv[1:4]
    programs = {"kivo": kivo, "kivo-host": kivo_host}
    faults = []
    for prog, words, wanted, each in CASES:
        run = subprocess.run(["bash", "--norc", "--noprofile", "-c", SCRIPT, "bash", completion,
                              prog] + words, capture_output=True, text=True,
                             env={"PROGRAM": programs[prog], "PATH": "/usr/bin:/bin"},
                             timeout=30)
        offered = [w for w in run.stdout.split("\n") if w]
        what = f"{prog} {' '.join(words)!r}"
        if run.stderr:
            faults.append(f"{what}: said on stderr: {run.stderr.strip()}")
        for w in wanted:
            if w not in offered:
                faults.append(f"{what}: {w} not offered (offered {offered})")
        if each is not None:
            faults += [f"{what}: {w} offered" for w in offered if not each(w)]
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
