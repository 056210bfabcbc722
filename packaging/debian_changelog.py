#!/usr/bin/env python3
"""debian_changelog.py CHANGELOG.md PACKAGE MAINTAINER: prints the project's
changelog (Keep a Changelog style) in the format of a Debian changelog, one
entry per released version, newest first, for the package's
/usr/share/doc/PACKAGE/changelog.gz."""

import datetime
import re
import sys
import textwrap


def releases(text):
    """(version, date, [(kind, item), ...]) for each released version."""
    found = []
    kind = None
    for line in text.splitlines():
        heading = re.match(r"## \[(?P<version>[^\]]+)\](?: - (?P<date>\d{4}-\d{2}-\d{2}))?", line)
        if heading:
            found.append((heading["version"], heading["date"], []))
            continue
        if not found or found[-1][1] is None:  # Unreleased: not in a package yet
            continue
        if line.startswith("### "):
            kind = line[4:].strip()
        elif line.startswith("- "):
            found[-1][2].append([kind, line[2:].strip()])
        elif line.startswith("  ") and found[-1][2]:
            found[-1][2][-1][1] += " " + line.strip()
    return [release for release in found if release[1] is not None]


def main(argv):
    source, package, maintainer = argv[1:]
    with open(source, encoding="utf-8") as changelog:
        entries = releases(changelog.read())
    out = []
    for index, (version, date, items) in enumerate(entries):
        day = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        # Each entry must be later than the one below it, even on one day.
        day += datetime.timedelta(hours=sum(1 for older in entries[index + 1:] if older[1] == date))
        out.append(f"{package} ({version}) unstable; urgency=medium\n")
        for kind, item in items:
            item = re.sub(r"`([^`]*)`", r"\1", item)
            out.append(textwrap.fill(f"{kind}: {item}", width=78, initial_indent="  * ",
                                     subsequent_indent="    "))
        out.append(f"\n -- {maintainer}  {day.strftime('%a, %d %b %Y %H:%M:%S +0000')}\n")
    sys.stdout.write("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
