#!/usr/bin/env python3
"""classify.py TARGET RELEASE INPUT...: runs the fuzz target on each input
and sorts its report against the rows of the fault table
(docs/liblo-faults.tsv) by their signatures, which tell the faults apart:
what the sanitizer saw and where, or which shape a fuzz check named.

A finding passes when it sorts to exactly one row that the release (as
0.31) has, seen the way the report shows: "A" for a sanitizer's report,
"F" for a fuzz check's. It fails when it fits no row (a new finding), a
row the release is said to be free of, or more than one row.

An input in fuzz/clean/ must run clean, CLEAN_RUNS times in one process:
each is a case the harness once misjudged.

An input named for a row (fuzz/known/ROW-...) is that row's reproducer,
run with OSC_ECHO_FUZZ_UNFILTERED set so that the target does not skip
it. It checks the row's cell both ways: where the cell says A or F (one of
them), it must show that row alone, seen that way; where it says
neither, it must run clean. Prints one line per input; exits 1 if any fails.

classify.py --campaign TARGET RELEASE WORK SECONDS sorts a run's findings
(WORK/crashes) instead, by the reports their target recorded (see
sort_campaign), within SECONDS."""

import concurrent.futures
import hashlib
import os
import re
import subprocess
import sys
import time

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


# How often an input that must run clean (fuzz/clean/) is run, in one
# process: what a harness misjudged came of what earlier runs left.
CLEAN_RUNS = 30


def run(target, path, row, runs=1):
    env = dict(os.environ)
    if row:
        env["OSC_ECHO_FUZZ_UNFILTERED"] = "1"
    if row == ALIGNMENT_ROW:
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    result = subprocess.run([target, f"-runs={runs}", path], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120 * runs,
                            env=env)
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


# What a campaign's artifacts are, by libFuzzer's prefix for them.
KINDS = {"crash": "a failure", "timeout": "a timeout", "oom": "out of memory",
         "leak": "a leak", "slow-unit": "a slow input"}
# Replays of each group of findings before it is called irreproducible,
# and of one of them again to tell a flaky check; every replay is bounded,
# and the whole sorting ends by a deadline.
REPRESENTATIVES = 3
FLAKY_REPLAYS = 20
REPLAY_BOUND = 60
# The spin check's bound before it allowed a turn for each byte sent.
SPIN_TURNS = 1000
# What libFuzzer names the input it writes for a failure outside any
# input (at a job's start or exit): the SHA-1 of nothing.
EMPTY = hashlib.sha1(b"").hexdigest()
OUTSIDE = "a failure outside any input"


def signature(report):
    """What tells one fault from another in a report: a check's message,
    or a sanitizer's summary and the first frames it names, without the
    addresses and numbers that differ from run to run."""
    check = re.search(r"fuzz check failed: [^\n]*", report)
    if check:
        return check[0]
    summary_line = re.search(r"SUMMARY: [^\n]*", report)
    frames = re.findall(r"^\s*#\d+ 0x[0-9a-f]+ in (\S+)", report, re.M)[:3]
    head = summary_line[0] if summary_line else (report.strip().splitlines() or ["(empty)"])[-1]
    # The binary's path and build, which a rebuild changes, go too.
    head = re.sub(r" ?\((/[^)]*|BuildId: [0-9a-f]+)\)", "", head)
    return re.sub(r"0x[0-9a-f]+|\d+", "N", head) + " | " + " < ".join(frames)


def replay(target, path, timeout=REPLAY_BOUND, runs=1, unfiltered=False, settings=None):
    """The status and report of running the target on path (unfiltered:
    skipping no known shape; settings: more of its environment); None for
    a replay that outran its bound."""
    env = dict(os.environ, **(settings or {}))
    env.pop("FUZZ_RECORDS", None)
    if unfiltered:
        env["OSC_ECHO_FUZZ_UNFILTERED"] = "1"
    try:
        result = subprocess.run([target, f"-runs={runs}", f"-timeout={timeout}", path],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=timeout * runs + 30, env=env)
    except subprocess.TimeoutExpired:
        return None
    return result.returncode, result.stderr.decode(errors="replace")


def outside_reports(folder, recorded_pids):
    """The sanitizer reports (fuzz/run has them written to records/
    sanitizer.PID) of processes that left no record: made outside any
    input, as LeakSanitizer's check when a job exits is. Leaks gathered
    over a job's inputs are told as each object's own, as when an input
    leaks alone."""
    reports = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        pid = name.rpartition(".")[2]
        if not name.startswith("sanitizer.") or pid in recorded_pids:
            continue
        with open(os.path.join(folder, name), errors="replace") as text:
            report = text.read()
        if not report.strip():
            continue

        def one_object(match):
            size, count = int(match[2]), int(match[3])
            each = size // count if count and size % count == 0 else size
            return f"{match[1]} leak of {each} byte(s) in 1 object(s)"
        reports.append(re.sub(r"(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\)",
                              one_object, report))
    return reports


def keep_unsorted(work, name, record, outside):
    """Keeps what there is to look again at a finding the sorting could not
    explain: its input, its record, the reports made outside any input,
    and the campaign's log lines around its name. Returns the folder."""
    folder = os.path.join(work, "unsorted", name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(work, "crashes", name), "rb") as data, \
            open(os.path.join(folder, "input"), "wb") as copy:
        copy.write(data.read())
    if record is not None:
        with open(os.path.join(folder, "record"), "w") as copy:
            copy.write(record)
    if outside:
        with open(os.path.join(folder, "outside-any-input"), "w") as copy:
            copy.write("\n".join(outside))
    try:
        with open(os.path.join(work, "log"), errors="replace") as log:
            lines = log.read().splitlines()
    except OSError:
        lines = []
    # Its name, a report's first line, and each status line of libFuzzer's
    # at which the count of failures grew.
    near, failures = [], "0/0/0"
    for index, line in enumerate(lines):
        counts = re.search(r"oom/timeout/crash: (\S+)", line)
        if name in line or "ERROR" in line or (counts and counts[1] != failures):
            near.append(index)
        failures = counts[1] if counts else failures
    with open(os.path.join(folder, "log"), "w") as copy:
        for index in near:
            copy.write("\n".join(lines[max(0, index - 20):index + 5]) + "\n----\n")
    return folder


def sort_campaign(target, release, work, deadline_seconds):
    """Sorts every artifact in work/crashes by the report its target left
    in work/records when it was found (driver.cpp), a group for each
    signature; replays a few of each group to show that it reproduces.
    Prints a line per group and the counts; writes work/verdicts.tsv, one
    verdict per finding. Returns the number of findings that fail: a new
    fault, or one that neither reproduces nor has a cause."""
    deadline = time.monotonic() + deadline_seconds
    records = {}
    folder = os.path.join(work, "records")
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name.endswith(".report") and os.path.exists(os.path.join(folder, name[:-7] + ".input")):
            with open(os.path.join(folder, name[:-7] + ".input"), "rb") as data:
                digest = hashlib.sha1(data.read()).hexdigest()
            with open(os.path.join(folder, name), errors="replace") as text:
                records[digest] = text.read()
    recorded_pids = {name.split("-", 1)[0] for name in os.listdir(folder)} \
        if os.path.isdir(folder) else set()
    outside = outside_reports(folder, recorded_pids)
    findings = sorted(os.listdir(os.path.join(work, "crashes")))
    groups = {}
    for name in findings:
        kind, _, digest = name.rpartition("-")
        report = records.get(digest)
        if kind != "crash":
            key = (kind, KINDS.get(kind, kind))
        elif report is None and digest == EMPTY:
            key = (kind, OUTSIDE)  # what failed did so between inputs
        elif report is None:
            key = (kind, f"no report recorded: {name}")  # replayed alone
        else:
            key = (kind, signature(report))
        groups.setdefault(key, []).append((name, report))

    def known(row, wrong, text):
        """The verdict for a finding that sorted to row, or failed to."""
        return ("fails", wrong) if wrong else (f"row {row}", text)

    def settle(key, members):
        """The group's outcome ("row X", "no fault" or "fails"), why, and
        whether it reproduced as found."""
        kind, shown = key
        paths = [os.path.join(work, "crashes", name) for name, _ in members]
        recorded = members[0][1]
        if shown == OUTSIDE:
            # libFuzzer writes the empty input for a failure outside any
            # input; the reports of the processes that left no record say
            # what it was.
            if not outside:
                return "fails", "UNEXPLAINED: a failure outside any input, and no report of it", \
                    False
            verdicts = [judge_finding(release, report) for report in outside]
            wrong = [why for _, why in verdicts if why]
            if wrong:
                return "fails", f"outside any input: {wrong[0]}", False
            rows = ", ".join(sorted({row for row, _ in verdicts}))
            return f"row {rows}", (f"known fault, row {rows}, reported outside any input "
                                   f"({len(outside)} report(s), as LeakSanitizer's at a job's "
                                   f"exit)"), False
        if kind in ("timeout", "slow-unit", "oom"):
            result = replay(target, paths[0])
            if result is None or result[0] != 0:
                return "fails", f"NEW FINDING: {shown} alone as well", True
            return "no fault", (f"not reproduced: {shown} under the campaign's load; alone it "
                                f"ends within {REPLAY_BOUND} s"), False
        for path in paths[:REPRESENTATIVES]:
            if time.monotonic() > deadline:
                return "fails", "not sorted: the sorting ran out of time", True
            result = replay(target, path)
            if result is not None and result[0] != 0:
                # What it shows now explains it, as the target's checks may
                # have come to name the shape since it was found.
                row, wrong = judge_finding(release, result[1])
                found_as = "" if recorded is None or signature(result[1]) == shown else \
                    f" (found as {shown})"
                return (*known(row, wrong, f"known fault, row {row}{found_as}"), True)
        # A target built since may skip the input as a known fault's shape.
        result = replay(target, paths[0], unfiltered=True)
        if result is not None and result[0] != 0:
            row, wrong = judge_finding(release, result[1])
            if not wrong:
                return f"row {row}", f"known fault, row {row}, whose shape the target now skips", \
                    False
        # A spin check that fires only with a fixed bound of turns fired
        # while liblo was still reading what the peers sent.
        if recorded is not None and "stays ready" in recorded:
            result = replay(target, paths[0], settings={"OSC_ECHO_FUZZ_SPIN_TURNS": str(SPIN_TURNS)})
            if result is not None and result[0] != 0 and "stays ready" in result[1]:
                return "no fault", (f"not reproduced: the spin check fired while liblo was still "
                                    f"reading; it fails with a fixed {SPIN_TURNS} turns, and passes "
                                    f"with a turn for each byte the peers sent"), False
        if recorded is None:
            return "fails", "UNEXPLAINED: no report recorded, and it runs clean", False
        row, wrong = judge_finding(release, recorded)
        result = replay(target, paths[0], runs=FLAKY_REPLAYS)
        if result is not None and result[0] != 0:
            return (*known(row, wrong, f"known fault, row {row}, flaky: it fails within "
                                       f"{FLAKY_REPLAYS} runs of it, not in each"), False)
        return "fails", (f"UNEXPLAINED: found as {shown} (row {row or 'none'}), but it runs clean "
                         f"{FLAKY_REPLAYS + REPRESENTATIVES} times"), False

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        verdicts = dict(zip(groups, pool.map(lambda key: settle(key, groups[key]), groups)))
    failed = 0
    counts = {}
    # Those that passed without reproducing as found, each with its cause.
    irreproducible = 0
    with open(os.path.join(work, "verdicts.tsv"), "w") as table:
        for key, members in groups.items():
            outcome, verdict, reproduced = verdicts[key]
            failed += len(members) if outcome == "fails" else 0
            irreproducible += len(members) if outcome != "fails" and not reproduced else 0
            counts[outcome] = counts.get(outcome, 0) + len(members)
            print(f"  {len(members):5} like {members[0][0]}: {verdict}")
            if outcome == "fails":
                kept = keep_unsorted(work, members[0][0], members[0][1],
                                     outside if key[1] == OUTSIDE else [])
                print(f"        kept to look at again: {kept}")
            for name, _ in members:
                table.write(f"{name}\t{outcome}\t{verdict}\n")
    tally = ", ".join(f"{count} {outcome}" for outcome, count in sorted(counts.items()))
    print(f"  {len(findings)} findings in {len(groups)} groups: {tally or 'none'}; "
          f"{irreproducible} did not reproduce alone, each with its cause above; "
          f"{failed} unexplained or new")
    return failed


def main(target, release, inputs):
    failed = 0
    for path in inputs:
        named = re.match(r"([a-z])-", os.path.basename(path))
        folder = os.path.basename(os.path.dirname(path))
        row = named[1] if named and folder == "known" else None
        status, report = run(target, path, row, CLEAN_RUNS if folder == "clean" else 1)
        if folder == "clean":
            failed += status != 0
            print(f"{path}: {'runs clean' if status == 0 else f'must run clean, but fails: {summary(report)}'}")
        elif row:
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
    if sys.argv[1] == "--campaign":
        # classify.py --campaign TARGET RELEASE WORK SECONDS
        sys.exit(1 if sort_campaign(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])) else 0)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
