#!/usr/bin/env python3
"""classify.py TARGET RELEASE INPUT...: runs the fuzz target on each input
and says which known liblo fault its report shows: a row of the fault table
(docs/liblo-faults.tsv) that the release (as 0.31) has, seen by the
sanitizers or the fuzz checks, whose signature the report matches.
Prints one line per input; exits 1 if any input shows a fault that is not
known for that release. An input named for a row (fuzz/known/ROW-...) runs
with OSC_ECHO_FUZZ_UNFILTERED set, so that the target does not skip it,
and must show that row's fault, or none where the release is free of it."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "docs"))
import fault_table  # noqa: E402


def signatures(release):
    return [(fault["row"], re.compile(fault["signature"])) for fault in fault_table.faults()
            if fault["signature"] and fault_table.has(fault, release, "AF")]


def main(target, release, inputs):
    known = signatures(release)
    new = 0
    for path in inputs:
        reproduces = re.match(r"([a-z])-", os.path.basename(path)) if "known" in path else None
        env = dict(os.environ, OSC_ECHO_FUZZ_UNFILTERED="1") if reproduces else None
        run = subprocess.run([target, path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, timeout=120, env=env)
        report = run.stderr.decode(errors="replace")
        rows = [row for row, pattern in known if pattern.search(report)]
        if run.returncode == 0:
            print(f"{path}: runs clean")
        elif reproduces and reproduces[1] not in rows:
            new += 1
            print(f"{path}: shows a fault other than row {reproduces[1]}: {report[-300:]}")
        elif rows:
            print(f"{path}: known fault, row {rows[0]}")
        else:
            new += 1
            summary = [line for line in report.splitlines()
                       if "SUMMARY" in line or "fuzz check failed" in line]
            print(f"{path}: NEW FINDING: {summary[:2]}")
    return 1 if new else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
