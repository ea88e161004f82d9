#!/usr/bin/env python3
"""Checks manual pages against their programs: each page renders without a warning under
groff -ww, and the options it describes (the items of its option lists) are exactly those the
program's --help shows, --help and --version apart (a program need not list those).

usage: check_man_pages.py PAGE PROGRAM [PAGE PROGRAM]...
"""
import re
import subprocess
import sys

OPTION = re.compile(r"--[a-z0-9][a-z0-9-]*")
SELF_EVIDENT = {"--help", "--version"}


def page_options(text):
    """The options of the page's .TP items: the first line after each .TP, roff's \\- as -."""
    found = set()
    lines = text.splitlines()
    for i, line in enumerate(lines[:-1]):
        if line.strip() == ".TP":
            found.update(OPTION.findall(lines[i + 1].replace("\\-", "-")))
    return found


def check(page, program):
    faults = []
    lint = subprocess.run(["groff", "-ww", "-man", "-z", page], capture_output=True, text=True)
    if lint.returncode != 0 or lint.stderr:
        faults.append(f"{page}: groff -ww: {lint.stderr.strip() or lint.returncode}")
    with open(page, encoding="utf-8") as f:
        documented = page_options(f.read())
    shown = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    helped = set(OPTION.findall(shown.stdout))
    if not helped:
        faults.append(f"{program} --help shows no option")
    for o in sorted(helped - documented):
        faults.append(f"{page}: {o} is in {program} --help but not in the page")
    for o in sorted(documented - helped - SELF_EVIDENT):
        faults.append(f"{page}: {o} is described but {program} --help does not show it")
    return faults


def main(args):
    if len(args) == 0 or len(args) % 2 != 0:
        print(__doc__, file=sys.stderr)
        return 2
    faults = []
    for page, program in zip(args[0::2], args[1::2]):
        faults += check(page, program)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
