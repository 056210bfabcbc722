#!/usr/bin/env python3
"""classify.py TARGET RELEASE INPUT...: runs the fuzz target on each input
and sorts its report against the rows of the fault table
(docs/liblo-faults.tsv) by their signatures, which tell the faults apart:
what the sanitizer saw and where, or which shape a fuzz check named.

A finding passes when it sorts to exactly one row that the release (as
0.31) has, seen the way the report shows: "A" for a sanitizer's report,
"F" for a fuzz check's. It fails when it fits no row (a new finding), a
row the release is said to be free of, or more than one row.

An input named for a row (fuzz/known/ROW-...) is that row's reproducer,
run with OSC_ECHO_FUZZ_UNFILTERED set so that the target does not skip
it. It checks the row's cell both ways: where the cell says A or F (one of
them), it must show that row alone, seen that way; where it says
neither, it must run clean. Prints one line per input; exits 1 if any fails."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "docs"))
import fault_table  # noqa: E402

FAULTS = [fault for fault in fault_table.faults() if fault["signature"]]
PATTERNS = {fault["row"]: re.compile(fault["signature"]) for fault in FAULTS}
# Row i's misaligned loads are let through in every run (ubsan.supp);
# its reproducer runs with the check on.
ALIGNMENT_ROW = "i"


def seen_as(report):
    return "F" if "fuzz check failed" in report else "A"


def cell(row, release):
    return next(fault[release] for fault in FAULTS if fault["row"] == row)


def run(target, path, row):
    env = dict(os.environ)
    if row:
        env["OSC_ECHO_FUZZ_UNFILTERED"] = "1"
    if row == ALIGNMENT_ROW:
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    result = subprocess.run([target, path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, timeout=120, env=env)
    return result.returncode, result.stderr.decode(errors="replace")


def summary(report):
    lines = [line for line in report.splitlines() if "SUMMARY" in line or "fuzz check failed" in line]
    return lines[:2] or report.splitlines()[-3:]


def judge_reproducer(row, release, status, report):
    """None when the reproducer agrees with the row's cell, else why not."""
    expected = set(cell(row, release)) & set("AF")
    rows = sorted(other for other, pattern in PATTERNS.items() if pattern.search(report))
    if not expected:
        if status == 0:
            return None
        return f"the table says liblo {release} does not show row {row} so, but it fails: {summary(report)}"
    if status == 0:
        return f"the table says liblo {release} shows row {row} ({cell(row, release)}), but it runs clean"
    if rows != [row]:
        return f"it should show row {row} alone, but fits rows {rows or 'none'}: {summary(report)}"
    # A reproducer shows its fault one way, so a cell names just that one.
    if expected != {seen_as(report)}:
        return (f"row {row} is seen as {seen_as(report)}, but the table says "
                f"{cell(row, release)} for liblo {release}")
    return None


def judge_finding(release, report):
    """The row a finding sorts to, and why it fails (None when it passes)."""
    rows = [row for row, pattern in PATTERNS.items() if pattern.search(report)]
    how = seen_as(report)
    theirs = [row for row in rows if fault_table.has(
        next(fault for fault in FAULTS if fault["row"] == row), release, how)]
    if len(theirs) == 1:
        return theirs[0], None
    if len(theirs) > 1:
        return None, f"fits rows {', '.join(theirs)} at once: {summary(report)}"
    if rows:
        return None, (f"shows row {', '.join(rows)} ({how}), which the table does not say of "
                      f"liblo {release}: {summary(report)}")
    return None, f"NEW FINDING: {summary(report)}"


def main(target, release, inputs):
    failed = 0
    for path in inputs:
        named = re.match(r"([a-z])-", os.path.basename(path))
        row = named[1] if named and os.path.basename(os.path.dirname(path)) == "known" else None
        status, report = run(target, path, row)
        if row:
            wrong = judge_reproducer(row, release, status, report)
            failed += wrong is not None
            shown = f"shows row {row}" if status else "runs clean"
            print(f"{path}: {wrong or shown + ', as the table says'}")
        elif status == 0:
            print(f"{path}: runs clean")
        else:
            sorted_to, wrong = judge_finding(release, report)
            failed += wrong is not None
            print(f"{path}: {wrong or f'known fault, row {sorted_to}'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
