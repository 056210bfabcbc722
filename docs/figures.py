#!/usr/bin/env python3
"""figures.py BUILD_DIR: fails when the tree says something of the program
otherwise than the code does. It checks that:

- every figure of src/config.h (read through BUILD_DIR/figures.json,
  which CMake writes from it) has phrases below, or comes from figures
  that do, so that no figure comes in unchecked; and every statement of
  one, in the docs, the man page's source, the tests and the scripts, in
  digits or in words, gives it as src/config.h has it. Each figure must
  be stated somewhere checked, the man page as built included, which
  keeps its phrases alive;
- the man page's OUTPUT lists exactly the lines src/output.cpp prints,
  and every program line that the README, the test harness and
  .ci/check-fresh quote is one of them;
- the project's version and release date are the changelog's newest
  release, and each released section of the changelog is as it was
  released (docs/released-changelog.tsv keeps their digests); the
  Unreleased section is checked like any doc.

Prints each difference found and exits 1 if there is any."""

import ast
import hashlib
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELEASED = os.path.join(ROOT, "docs", "released-changelog.tsv")

# The files that state figures or quote lines, as globs under the root.
CHECKED = ["README.md", "CONTRIBUTING.md", "CHANGELOG.md", "docs/*.md", "docs/*.tsv",
           "man/osc-echo.1.in", "src/*.cpp", "src/*.h", "cmake/*.cmake", "tests/*.py",
           "tests/*.cpp", "tests/e2e/*.py", ".ci/*", "bench/run", "fuzz/README.md", "fuzz/*.py",
           "fuzz/*.cpp", "fuzz/run", "scripts/*", "packaging/*"]
# Where a figure is defined or its phrases are; not statements of it.
NOT_CHECKED = {"src/config.h", "docs/figures.py", "cmake/Figures.cmake"}

COUNT = r"(?P<v>\d[\d,]*)"
SMALL = r"(?P<v>\d+)"
ONE = r"(?P<v>a|one|\d+)"
WORDS = ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"]
ORDINALS = ["first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth",
            "tenth"]
# A number in digits or words ("three"), and an ordinal ("third").
NUMBER = rf"(?P<v>\d+|{'|'.join(WORDS)})"
ORDINAL = rf"(?P<v>{'|'.join(ORDINALS)})"
# A number of seconds: "a second", "one-second", "2 seconds", "1 s".
SECONDS = r"(?P<v>a|one|two|three|\d+)(?:-| )(?:seconds?|s)\b"


def count(text):
    return int(text.replace(",", ""))


def seconds(text):
    return 1 if text in ("a", "one") else int(text)


def number(text):
    """A number as the docs write it, in digits, words or as an ordinal;
    "a" (a second) is one."""
    if text is None or text == "a":
        return 1
    if text in WORDS:
        return WORDS.index(text) + 1
    if text in ORDINALS:
        return ORDINALS.index(text) + 1
    return count(text)


# figure: how the docs write its value, from figures.json; how a stated
# value reads back; the phrases that state it, each with its value as v.
FIGURES = {
    "max_connections": (lambda f: f["max_connections"], count, [
        rf"at most {COUNT} connections", rf"holds {COUNT} \(or", rf"{COUNT} are held",
        rf"{COUNT} held \(", rf"{COUNT} connections held"]),
    "reserved_descriptors": (lambda f: f["reserved_descriptors"], count, [
        rf"descriptors free at its start less {SMALL}", rf"soft limit of [\d,]+ less {SMALL}"]),
    "max_accepts_per_wait": (lambda f: f["max_accepts_per_wait"], count, [
        rf"accepts at most {SMALL}", rf"accepted {SMALL} in one wait",
        rf"once {SMALL} connections have been accepted", rf"after {SMALL} accepts",
        rf"accepts {SMALL} there"]),
    "listen_backlog": (lambda f: f["listen_backlog"], count, [
        rf"{COUNT} deep", rf"queue holds {COUNT}", rf"up to {COUNT} of their connections",
        rf"\({COUNT} more in the queue\)", rf"completes up to {COUNT} connections"]),
    "wake_interval_ms": (lambda f: f["wake_interval_us"] // 1000, count, [
        rf"(?:[Ww]akes the server thread|[Aa] wake|SIGALRM|thread) every {SMALL} ms"]),
    "restarted_writes_s": (lambda f: f["restarted_writes_ms"] // 1000, seconds, [
        rf"restarting an interrupted write for {ONE} seconds?",
        rf"the stop gives it {ONE} seconds?", rf"spent its {ONE} seconds? of restarted writes"]),
    "opening_bound_s": (lambda f: f["opening_bound_ms"] // 1000, seconds, [
        rf"opening message gets {SMALL} s\b", rf"gives up after {SMALL} seconds",
        rf"its opening message {SMALL} seconds", rf"the listener within {SMALL} seconds"]),
    "server_stack_mib": (lambda f: f["server_stack_bytes"] >> 20, count, [
        rf"(?:thread's|reserves a|starts with a) {SMALL} MiB stack", rf"stack is {SMALL} MiB"]),
    "send_buffer_kib": (lambda f: f["send_buffer_bytes"] >> 10, count, [
        rf"{SMALL} KiB send buffer"]),
    "confined_platforms": (lambda f: f["confined_platforms"].replace("glibc on ", "", 1),
                           lambda text: text.replace(" or ", " and "), [
        r"glibc on (?P<v>(?:[\w-]+, )+[\w-]+ (?:and|or) [\w-]+)"]),
    # The ports by their roles, and any port at all as one of the two.
    "listener_port": (lambda f: int(f["listener_port"]), count, [
        r"listener,? TCP port (?P<v>\d{3,5})\b", r"listener on (?:TCP )?(?:port )?(?P<v>\d{3,5})\b",
        r"listener \((?P<v>\d{3,5})\)",
        r"localhost:(?P<v>\d{3,5})\b", r"\(\"localhost\", (?P<v>\d{3,5})\)"]),
    "initiator_port": (lambda f: int(f["initiator_port"]), count, [
        r"initiator,? TCP port (?P<v>\d{3,5})\b", r"initiator on (?:TCP )?(?:port )?(?P<v>\d{3,5})\b",
        r"initiator \((?P<v>\d{3,5})\)"]),
    "ports": (lambda f: {int(f["listener_port"]), int(f["initiator_port"])}, count, [
        r"\b(?:TCP )?ports? (?P<v>\d{3,5})\b"]),
    "listener_host": (lambda f: f["listener_host"], str, [
        r"(?:sends? (?:it |one message )?to|opening message \S+ to) (?:port \d+ (?:on|of) )?"
        r"\"?(?P<v>[\w.:-]+)\"? ?(?:port|:)", r"osc\.tcp://(?P<v>[\w.-]+):"]),
    "message_limit": (lambda f: f["message_limit"], number, [
        rf"each has seen {NUMBER}\b", rf"stops? after its {ORDINAL}\b",
        rf"after its {ORDINAL} message", rf"\(peer: {SMALL} messages\)",
        rf"(?:at least|fewer than) {NUMBER} messages", rf"the limit of {NUMBER}\b"]),
    "pause_seconds": (lambda f: f["pause_seconds"], number, [
        rf"pauses {SECONDS} on every message", rf"paused on for {SECONDS}",
        rf"its {SECONDS} pause", rf"pause {SMALL} s, print", rf"minus {SMALL} s pause",
        rf"(?:Six|the) {SECONDS} pauses"]),
    "stop_test_seconds": (lambda f: f["stop_test_seconds"], number, [
        r"stop flag is tested (?:once (?P<v>a) second|every (?P<v2>\w+) seconds)",
        r"polls its stop flag once (?P<v>a) second", rf"the last {SECONDS} poll",
        rf"listener's {SECONDS} poll"]),
    "server_wait_ms": (lambda f: f["server_wait_ms"], lambda text: number(text) * 1000, [
        rf"lengthens from liblo's 10 ms to {SECONDS}"]),
}
# The config names each entry above checks, where they are not its own.
CHECKS = {"wake_interval_ms": ["wake_interval_us"], "restarted_writes_s": ["restarted_writes_ms"],
          "opening_bound_s": ["opening_bound_ms"], "server_stack_mib": ["server_stack_bytes"],
          "send_buffer_kib": ["send_buffer_bytes"], "ports": []}
# Figures of src/config.h made from others, and checked through them.
DERIVED = {"restarting_wakes": ["restarted_writes_ms", "wake_interval_us"],
           "opening_wakes": ["opening_bound_ms", "wake_interval_us"]}


def flattened(path, text):
    """The text as one line, as a reader sees it: wrapped lines joined, the
    man page's font macros and comment markers left out."""
    if path.endswith(".in"):
        text = re.sub(r"^\.(?:B|I|BR|RB|BI|IB|IR|RI)\s+", "", text, flags=re.M)
    text = re.sub(r"^\s*(?:#|//|>)\s?", "", text, flags=re.M)
    return re.sub(r"\s+", " ", text)


def unreleased(text):
    """The changelog's Unreleased section alone."""
    match = re.search(r"^## \[Unreleased\]$(.*?)(?=^## \[)", text, re.M | re.S)
    return match.group(1) if match else ""


def checked_files():
    import glob
    for pattern in CHECKED:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            name = os.path.relpath(path, ROOT)
            if os.path.isfile(path) and name not in NOT_CHECKED:
                yield name


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8", errors="replace") as file:
        return file.read()


def check_coverage(figures):
    """Every figure of src/config.h has its phrases, or comes from figures
    that have."""
    checked = {name for entry in FIGURES for name in CHECKS.get(entry, [entry])}
    problems = []
    for name in figures:
        if name in checked or all(source in checked for source in DERIVED.get(name, [None])):
            continue
        problems.append(f"src/config.h's {name} has no phrases in docs/figures.py: add the "
                        "phrases that state it, so that a doc that states it otherwise fails")
    return problems


def check_figures(figures, man_page):
    problems = check_coverage(figures)
    stated = set()
    for name in checked_files():
        text = read(name)
        if name == "CHANGELOG.md":
            text = unreleased(text)
        text = flattened(name, text)
        for figure, (wanted, reading, phrases) in FIGURES.items():
            value = wanted(figures)
            for phrase in phrases:
                for match in re.finditer(phrase, text):
                    groups = match.groupdict()
                    given = reading(groups.get("v") or groups.get("v2"))
                    if given != value and not (isinstance(value, set) and given in value):
                        problems.append(f"{name}: \"{match.group(0)}\" states {figure} as "
                                        f"{given}, and the build has {value}")
        stated.update(figure for figure, (_, _, phrases) in FIGURES.items()
                      if any(re.search(phrase, text) for phrase in phrases))
    built = flattened("osc-echo.1.in", man_page)
    for figure, (wanted, reading, phrases) in FIGURES.items():
        if figure not in stated and not any(re.search(phrase, built) for phrase in phrases):
            problems.append(f"neither the man page as built nor any file checked states {figure} "
                            "in the phrases docs/figures.py looks for: mend the phrases")
    return problems


# How a line of the program can begin, to find the lines that docs quote.
LINE_STARTS = ("Listening on", "path: <", "arg ", "Sent message", "Error ", "Got enough",
               "Couldn't", "quitting", "liblo server error", "Could not", "Stopped by")


def printed_lines():
    """Each line src/output.cpp prints, and the confinement's last word in
    src/unforeseen_call.cpp, as a pattern: the text it writes,
    with what it fills in (a conversion, a peer's text, a value) as a
    wildcard."""
    source = read("src/output.cpp") + read("src/unforeseen_call.cpp")
    lines = []
    for body in re.findall(r"^\w[^\n]*\bprint_\w+\([^)]*\)\n\{\n(.*?)^\}", source, re.M | re.S):
        arrays = re.findall(r'static constexpr char \w+\[\] = "((?:[^"\\]|\\.)*)";', body)
        if arrays:
            lines.append(".*".join(re.escape(ast.literal_eval(f'"{part}"').rstrip("\n"))
                                   for part in arrays))
            continue
        current = ""
        for call, argument in re.findall(
                r"(std::puts|std::fputs|std::printf|print_line|print_peer_text|print_argument|"
                r"std::putchar)\(((?:\"(?:[^\"\\]|\\.)*\")|'\\n'|[^)]*)", body):
            if call in ("print_peer_text", "print_argument"):
                current += ".*"
                continue
            if argument == "'\\n'":
                lines.append(current)
                current = ""
                continue
            if not argument.startswith('"'):
                continue  # a text of the caller's: print_line's own body
            literal = ast.literal_eval(argument)
            pieces = literal.split("\n")
            for index, piece in enumerate(pieces):
                current += re.sub(r"%\\?[-+ #0-9.]*[a-z]", ".*",
                                  re.escape(piece).replace("%%", "%"))
                if index < len(pieces) - 1:
                    lines.append(current)
                    current = ""
            if call in ("std::puts", "print_line"):
                lines.append(current)
                current = ""
        if current:
            lines.append(current)
    return [line for line in lines if line]


def man_output_items(man_source):
    """The lines the man page's OUTPUT lists, with @...@ and the italic
    parts (what the program fills in) as wildcards."""
    section = re.search(r"^\.SH OUTPUT$(.*?)^\.SH ", man_source, re.M | re.S).group(1)
    items = []
    for item in re.findall(r"^\.TP\n(\.B[I]? .*)$", section, re.M):
        words = re.findall(r'"((?:[^"\\]|\\.)*)"|(\S+)', item.split(" ", 1)[1])
        macro = item.split(" ", 1)[0]
        parts = [quoted or bare for quoted, bare in words]
        if macro == ".B":
            text = re.escape(" ".join(parts))
        else:  # .BI alternates bold (the program's text) and italic (what it fills in)
            text = "".join(re.escape(part) if index % 2 == 0 else ".*"
                           for index, part in enumerate(parts))
        items.append(text.replace(r"\\-", "-").replace(r"\\e", "\\\\"))
    return items


def quoted_lines():
    """(where, line) for each program line that the README, the harness and
    .ci/check-fresh quote."""
    quoted = []
    readme = read("README.md")
    for block in re.findall(r"```[a-z]*\n(.*?)```", readme, re.S):
        quoted += [("README.md", line) for line in block.splitlines()]
    quoted += [("README.md", span) for span in re.findall(r"`([^`\n]+)`", re.sub(
        r"```.*?```", "", readme, flags=re.S))]
    harness = ast.parse(read("tests/e2e/harness.py"))
    for node in harness.body:
        if isinstance(node, ast.Assign) and all(
                isinstance(target, ast.Name) and target.id.isupper() for target in node.targets):
            for value in ast.walk(node.value):
                if isinstance(value, ast.Constant) and isinstance(value.value, str):
                    # a pattern or a format: a sample of what it stands for
                    text = value.value.replace("{}", "1")
                    if "\\" in text:
                        text = re.sub(r"\\d\+", "1", text)
                        text = re.sub(r"\\(.)", r"\1", text)
                    quoted.append(("tests/e2e/harness.py", text))
    for literal in re.findall(r"'([^'\n]*)'|\"([^\"\n$]*)\"", read(".ci/check-fresh")):
        quoted += [(".ci/check-fresh", text) for text in literal if text]
    return [(where, line.strip()) for where, line in quoted
            if line.strip().startswith(LINE_STARTS)]


def sample_of(pattern):
    """A line that the pattern matches, whatever each wildcard stands for
    in the pattern it is compared with (a text with a colon in it, say)."""
    return re.sub(r"\\(.)", r"\1", pattern.replace(".*", "x: x"))


def check_lines():
    problems = []
    printed = printed_lines()
    items = man_output_items(read("man/osc-echo.1.in"))
    samples = {item: sample_of(item) for item in items}
    for line in printed:
        sample = sample_of(line)
        if not any(re.fullmatch(item, sample) for item in items):
            problems.append(f"the man page's OUTPUT does not list the line src/output.cpp "
                            f"prints as {sample!r}")
    for item, sample in samples.items():
        if not any(re.fullmatch(line, sample) for line in printed):
            problems.append(f"the man page's OUTPUT lists {sample!r}, which src/output.cpp "
                            "does not print")
    for where, line in quoted_lines():
        if not any(re.fullmatch(pattern, line) for pattern in printed):
            problems.append(f"{where} quotes {line!r}, which src/output.cpp does not print")
    return problems


def changelog_sections():
    """{version: (date, text)} for each released section of the changelog."""
    text = read("CHANGELOG.md")
    sections = {}
    for match in re.finditer(r"^## \[(\d+\.\d+\.\d+)\] - (\d{4}-\d\d-\d\d)\n(.*?)(?=^## \[|\Z)",
                             text, re.M | re.S):
        sections[match.group(1)] = (match.group(2), match.group(0).rstrip("\n") + "\n")
    return sections


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def check_releases():
    problems = []
    cmake = read("CMakeLists.txt")
    version = re.search(r"project\(osc-echo VERSION (\S+)", cmake).group(1)
    date = re.search(r"set\(OSC_ECHO_RELEASE_DATE (\S+)\)", cmake).group(1)
    sections = changelog_sections()
    if not sections:
        return ["CHANGELOG.md has no released section"]
    newest = max(sections, key=lambda v: tuple(int(part) for part in v.split(".")))
    if (version, date) != (newest, sections[newest][0]):
        problems.append(f"CMakeLists.txt says {version} of {date}; the changelog's newest "
                        f"release is {newest} of {sections[newest][0]}")
    recorded = {}
    with open(RELEASED, encoding="utf-8") as file:
        for line in file:
            if line.strip() and not line.startswith("#"):
                name, sha = line.split()
                recorded[name] = sha
    for name, (_, text) in sections.items():
        if name not in recorded:
            problems.append(f"the changelog's {name} is not in {os.path.relpath(RELEASED, ROOT)}:"
                            f" add \"{name}\t{digest(text)}\" once it is released")
        elif recorded[name] != digest(text):
            problems.append(f"the changelog's {name} differs from the section as released: a "
                            "released section stays as it was; say the change under Unreleased")
    return problems


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    build = argv[1]
    with open(os.path.join(build, "figures.json"), encoding="utf-8") as file:
        figures = json.load(file)
    with open(os.path.join(build, "osc-echo.1"), encoding="utf-8") as file:
        man_page = file.read()
    problems = check_figures(figures, man_page) + check_lines() + check_releases()
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
