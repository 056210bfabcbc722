#!/usr/bin/env python3
"""classify.py TARGET MINOR INPUT...: runs the fuzz target on each input and
says which known liblo fault (fuzz/known/signatures) its report shows.
Prints one line per input; exits 1 if any input shows a fault that is not
known for that release."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def signatures(minor):
    known = []
    with open(os.path.join(HERE, "known", "signatures")) as table:
        for line in table:
            if not line.strip() or line.startswith("#"):
                continue
            row, releases, pattern = line.split(None, 2)
            if minor in releases.split(","):
                known.append((row, re.compile(pattern.strip())))
    return known


def main(target, minor, inputs):
    known = signatures(minor)
    new = 0
    for path in inputs:
        run = subprocess.run([target, path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, timeout=120)
        report = run.stderr.decode(errors="replace")
        if run.returncode == 0:
            print(f"{path}: runs clean")
            continue
        rows = [row for row, pattern in known if pattern.search(report)]
        if rows:
            print(f"{path}: known fault, row {rows[0]}")
        else:
            new += 1
            summary = [line for line in report.splitlines()
                       if "SUMMARY" in line or "fuzz check failed" in line]
            print(f"{path}: NEW FINDING: {summary[:2]}")
    return 1 if new else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
