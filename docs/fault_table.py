#!/usr/bin/env python3
"""fault_table.py [--check]: writes the tables of liblo's faults into
docs/security.md and docs/liblo-versions.md from docs/liblo-faults.tsv,
between their markers; with --check, changes nothing and fails when a
table differs from what the file says. Other tools import faults() and
releases() from here to read the file."""

import csv
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "liblo-faults.tsv")
BEGIN = "<!-- made from liblo-faults.tsv by fault_table.py; edit that file -->"
END = "<!-- end of the table made from liblo-faults.tsv -->"
SEEN = {"R": "from outside", "A": "sanitizers", "F": "fuzz check"}


def _rows():
    with open(TABLE, newline="", encoding="utf-8") as table:
        lines = [line for line in table if line.strip() and not line.startswith("#")]
    return list(csv.DictReader(lines, delimiter="\t", quoting=csv.QUOTE_NONE))


def releases():
    """The releases the file has a column for, as "0.31", oldest first."""
    with open(TABLE, encoding="utf-8") as table:
        header = next(line for line in table if line.strip() and not line.startswith("#"))
    return [name for name in header.rstrip("\n").split("\t") if re.fullmatch(r"\d+\.\d+", name)]


def faults():
    """Each fault as a dict: "row", "what a peer sends", "effect", one
    cell per release ("no", or the letters of how it was seen there),
    "fixed in", "signature" and "reproducer"."""
    rows = _rows()
    for row in rows:
        for release in releases():
            if not re.fullmatch(r"no|[RAF]+", row[release]):
                raise ValueError(f"{TABLE}: row {row['row']}, {release}: {row[release]!r} "
                                 "is neither no nor letters of R, A, F")
    return rows


def has(fault, release, how="RAF"):
    """Whether the release has the fault, seen in one of the ways given."""
    return any(letter in how for letter in fault.get(release, "no").replace("no", ""))


def _cell(value):
    return "no" if value == "no" else ", ".join(value)


def security_table():
    names = releases()
    lines = ["| row | what a peer sends | effect | " + " | ".join(names) + " | fixed in |",
             "|---|---|---|" + "---|" * len(names) + "---|"]
    for fault in faults():
        cells = [fault["row"], fault["what a peer sends"], fault["effect"],
                 *(_cell(fault[name]) for name in names), fault["fixed in"]]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def versions_table():
    lines = ["| liblo | rows it has | of those, seen from outside |", "|---|---|---|"]
    for name in releases():
        rows = [fault["row"] for fault in faults() if has(fault, name)]
        outside = [fault["row"] for fault in faults() if has(fault, name, "R")]
        lines.append(f"| {name} | {', '.join(rows)} | {', '.join(outside)} |")
    return "\n".join(lines)


def _placed(path, table):
    with open(path, encoding="utf-8") as doc:
        text = doc.read()
    pattern = re.compile(re.escape(BEGIN) + r"\n.*?\n" + re.escape(END), re.S)
    if not pattern.search(text):
        raise ValueError(f"{path} has no markers for the table")
    return text, pattern.sub(lambda _: f"{BEGIN}\n{table}\n{END}", text)


def missing_reproducers():
    """Reproducers the table names that fuzz/known lacks, and files there
    that no row names."""
    known = os.path.join(HERE, "..", "fuzz", "known")
    named = {name for fault in faults() for name in fault["reproducer"].split()}
    present = set(os.listdir(known))
    return sorted(named - present), sorted(present - named)


def unchecked_cells():
    """What would let a cell of the table be wrong unnoticed: a row seen
    from outside (R) with no end-to-end row (a test marked @has_fault, or
    a ("row", "test_...") row of a table of tests) that
    OSC_ECHO_FAULT_ROWS=expect runs, or seen by the sanitizers or fuzz checks (A, F) with no
    signature and reproducer for the fuzz runner to replay."""
    e2e = os.path.join(HERE, "..", "tests", "e2e")
    checked = set()
    for name in os.listdir(e2e):
        if name.startswith("test_") and name.endswith(".py"):
            with open(os.path.join(e2e, name), encoding="utf-8") as source:
                text = source.read()
                # a decorated test, or a row of a table of tests: ("x", "test_...", ...)
                checked.update(re.findall(r'@has_fault\("([a-z])"\)', text))
                checked.update(re.findall(r'^\s*\("([a-z])", "test_\w+"', text, re.M))
    problems = []
    for fault in faults():
        cells = "".join(fault[release] for release in releases())
        if "R" in cells and fault["row"] not in checked:
            problems.append(f"row {fault['row']} is seen from outside, but no end-to-end row "
                            "has @has_fault for it")
        if re.search("[AF]", cells) and not (fault["signature"] and fault["reproducer"]):
            problems.append(f"row {fault['row']} is seen by the sanitizers or fuzz checks, but "
                            "has no signature and reproducer")
    return problems


def main(argv):
    check = argv[1:] == ["--check"]
    stale = []
    for fault in faults():
        re.compile(fault["signature"])
    lacking, unnamed = missing_reproducers()
    if lacking or unnamed:
        print(f"fuzz/known lacks {lacking} and holds {unnamed}, which no row of "
              "liblo-faults.tsv names")
        return 1
    problems = unchecked_cells()
    if problems:
        print("\n".join(problems))
        return 1
    for name, table in (("security.md", security_table()), ("liblo-versions.md", versions_table())):
        path = os.path.join(HERE, name)
        text, placed = _placed(path, table)
        if text == placed:
            continue
        if check:
            stale.append(name)
        else:
            with open(path, "w", encoding="utf-8") as doc:
                doc.write(placed)
    if stale:
        print(f"the fault tables in {', '.join(stale)} differ from liblo-faults.tsv; "
              "run docs/fault_table.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
