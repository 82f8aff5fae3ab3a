#!/usr/bin/env python3
"""Judges a branch coverage report of backend/ against tests/coverage/unreached.txt, the list of
the branches no test reaches, each with the reason no test can:

  FILE @@ LINE TEXT @@ WHY

FILE is relative to the repository, LINE TEXT is the line's text without its indentation. Where
the same text is on more than one line of the file, the entry names which by " #N" after the
text (the Nth such line, from the top): an entry stands for one line, and follows it when lines
above it come or go. An entry covers the branches of its line that no test reached.

  scripts/coverage_check.py REPORT.json...    (gcovr --json, run from the repository's root)

Each file is taken from the first report that has it (one build's counters per file).

Prints each file's branch figure, then every unreached branch that is not listed and every
entry that matches no line or a line whose branches are all reached (so the list does not
rot; but an entry whose reason begins "timing:" may be reached by one run and not another).
Exits 1 when there is either, 0 otherwise.
"""

import json
import sys
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
UNREACHED = ROOT / "tests/coverage/unreached.txt"
# An entry whose reason is the timing of the loop's events may be reached by one run and not by
# the next: reached, it is not stale.
MAY_BE_REACHED = "timing:"


def read_list(text):
    """[(file, line text, occurrence or None, why, entry's line number)], or exits on a
    malformed entry."""
    entries = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" @@ ")]
        if len(parts) != 3 or not all(parts):
            sys.exit(f"{UNREACHED.name}:{number}: an entry is FILE @@ LINE TEXT @@ WHY: {line}")
        file, code, why = parts
        occurrence = None
        head, sep, tail = code.rpartition(" #")
        if sep and tail.isdigit():
            code, occurrence = head, int(tail)
        entries.append((file, code, occurrence, why, number))
    return entries


def keyed_lines(source_lines):
    """{line number: (text, occurrence)}: each line's text without indentation and which line
    of that text it is, from the top (1 for the first)."""
    seen = Counter()
    keys = {}
    for number, line in enumerate(source_lines, 1):
        text = line.strip()
        seen[text] += 1
        keys[number] = (text, seen[text])
    return keys


def judge(files, sources, entries):
    """files: {file: {line number: (branches, reached)}} of the report; sources: {file: its
    lines}. Returns (unlisted, stale): the unlisted lines with unreached branches as
    (file, line number, text, reached, branches), and the stale entries as (entry, why not)."""
    unlisted, stale = [], []
    # Which line of each file every entry names.
    wanted = {}
    for entry in entries:
        file, code, occurrence, _, _ = entry
        lines = sources.get(file)
        if lines is None:
            stale.append((entry, "no such file in the report"))
            continue
        keys = keyed_lines(lines)
        matches = [n for n, (text, _) in keys.items() if text == code]
        count = len(matches)
        if occurrence is None and count > 1:
            stale.append((entry, f"{count} lines read so: add #1..#{count} to name one"))
            continue
        index = (occurrence or 1) - 1
        if not 0 <= index < count:
            stale.append((entry, "no line reads so" if count == 0 else f"only {count} lines read so"))
            continue
        wanted.setdefault((file, matches[index]), entry)
    for file, lines in sorted(files.items()):
        source = sources[file]
        for number, (branches, reached) in sorted(lines.items()):
            if reached < branches and (file, number) not in wanted:
                unlisted.append((file, number, source[number - 1].strip(), reached, branches))
    for (file, number), entry in wanted.items():
        branches, reached = files.get(file, {}).get(number, (0, 0))
        if branches == 0:
            stale.append((entry, f"line {number} has no branch"))
        elif reached == branches and not entry[3].startswith(MAY_BE_REACHED):
            stale.append((entry, f"line {number}: all {branches} branches are reached now"))
    return unlisted, stale


def read_report(path, files=None):
    """{file: {line number: (branches, reached)}} of a gcovr JSON report, backend/ only, added
    to `files` (whose files it leaves as they are)."""
    report = json.loads(Path(path).read_text())
    files = {} if files is None else files
    known = set(files)
    for f in report["files"]:
        name = f["file"]
        if not name.startswith("backend/") or name in known:
            continue
        lines = files.setdefault(name, {})
        for line in f["lines"]:
            branches = line.get("branches", [])
            if not branches:
                continue
            n = line["line_number"]
            total, reached = lines.get(n, (0, 0))
            lines[n] = (total + len(branches), reached + sum(1 for b in branches if b["count"] > 0))
    return files


def figures(files):
    """Lines of the per-file table, and the total's."""
    out = []
    all_branches = all_reached = 0
    for file, lines in sorted(files.items()):
        branches = sum(b for b, _ in lines.values())
        reached = sum(r for _, r in lines.values())
        all_branches += branches
        all_reached += reached
        if branches:
            out.append(f"{100 * reached / branches:6.1f}%  {reached:5} of {branches:5}  {file}")
    if all_branches:
        out.append(f"{100 * all_reached / all_branches:6.1f}%  {all_reached:5} of {all_branches:5}"
                   "  total")
    return out


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    files = {}
    for path in sys.argv[1:]:
        read_report(path, files)
    sources = {f: (ROOT / f).read_text().splitlines() for f in files}
    entries = read_list(UNREACHED.read_text() if UNREACHED.exists() else "")
    for file, *_ in entries:
        if file not in sources and (ROOT / file).exists():
            sources[file] = (ROOT / file).read_text().splitlines()
    print("\n".join(figures(files)))
    unlisted, stale = judge(files, sources, entries)
    listed = sum(b - r for f, lines in files.items() for n, (b, r) in lines.items()) - sum(
        b - r for _, _, _, r, b in unlisted)
    print(f"\n{listed} unreached branches listed with a reason ({len(entries)} entries)")
    for file, number, text, reached, branches in unlisted:
        print(f"not reached and not listed: {file}:{number}: {reached} of {branches} branches: {text}")
    for (file, code, occurrence, _, entry_line), why in stale:
        key = code + (f" #{occurrence}" if occurrence else "")
        print(f"stale entry ({UNREACHED.name}:{entry_line}): {file} @@ {key}: {why}")
    if unlisted or stale:
        print(f"\ncoverage: {len(unlisted)} lines with unlisted unreached branches, {len(stale)} stale"
              f" entries: reach them with a test, or list them in {UNREACHED.relative_to(ROOT)}"
              " with the reason no test can (" + "FILE @@ LINE TEXT[ #N] @@ WHY)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
