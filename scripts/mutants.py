#!/usr/bin/env python3
"""Mutation testing of the service's sources: one small change to one line at a time, rebuilt
and tested, so that a change no test notices is seen.

  scripts/mutants.py --base REV          the lines of backend/ changed since REV
  scripts/mutants.py FILE[:LINE]...      every line of these files (or the lines named)

A mutant is built in the build folder that compiles its file (--build, build/test by default;
build/asan-asio, configured here when needed, for the Asio loop; a file only Windows compiles
is refused, saying so) and meets only the tests that can see the file, as CTest and Ninja tell:
the unit programs that link it, the quick tests first, then, when they pass, the other tests
that run such a program (but those whose label --suite-exclude matches), side by side. Once
every mutant has its verdict, a survivor meets the unit tests again in build/asan, which fails
on undefined behaviour that changes no result. A survivor is settled by a test that catches it
or by an entry in tests/mutants/equivalent.txt saying why no test can tell it apart:

  FILE @@ [LINE BEFORE @@] LINE @@ MUTANT @@ WHY

(the line's text, with the line of code before it where the text names several lines; the run
stops on an entry that names no line, or several). Exits 1 when a survivor is not settled or a
mutant's tests did not finish. The mutants come in the same order on every run of the same
sources, spread over files and lines; --max takes the first ones, and a mutant starts only when
its builds and stages fit in what is left of --budget, as earlier times foretell. The mutated
file is put back in one step that signals wait for, also on Ctrl-C or SIGTERM; after a harder
stop, a copy kept in the build folder with the mutant's checksum puts it back when the file is
still that mutant (and leaves it, saying so, when it was edited since).
"""

import argparse
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCES = "backend/validate_token/"
TIMED_OUT = "timed out"
EQUIVALENTS = ROOT / "tests/mutants/equivalent.txt"
RECORD = ".mutant.json"  # beside a kept original: what the mutated file was

def masked(line: str, in_comment: bool):
    """The line with string and character literals and comments blanked (so that nothing in
    them is mutated), and whether a block comment is still open at its end."""
    out, i, n = [], 0, len(line)
    while i < n:
        if in_comment:
            end = line.find("*/", i)
            if end < 0:
                out.append(" " * (n - i))
                return "".join(out), True
            out.append(" " * (end + 2 - i))
            i, in_comment = end + 2, False
        elif line.startswith("//", i):
            out.append(" " * (n - i))
            break
        elif line.startswith("/*", i):
            in_comment = True
        elif line.startswith('R"', i) and (i == 0 or not line[i - 1].isalnum()):
            open_ = line.find("(", i)
            delim = line[i + 2:open_]
            end = line.find(")" + delim + '"', open_)
            end = n if end < 0 else end + len(delim) + 2
            out.append('""' + " " * (end - i - 2))
            i = end
        elif line[i] == "'" and re.search(r"(?<!\w)\d\w*$", line[:i]):
            out.append("'")  # a digit separator (1'000), not a character
            i += 1
        elif line[i] in "\"'":
            quote, j = line[i], i + 1
            while j < n and line[j] != quote:
                j += 2 if line[j] == "\\" else 1
            out.append(quote + " " * (min(j, n) - i - 1) + (quote if j < n else ""))
            i = j + 1
        else:
            out.append(line[i])
            i += 1
    return "".join(out), in_comment


def closing_paren(code: str, at: int):
    """The index of the parenthesis that closes the one at `at`; None when not on this line."""
    depth = 0
    for i in range(at, len(code)):
        depth += {"(": 1, ")": -1}.get(code[i], 0)
        if depth == 0:
            return i
    return None


# The catalogue: each kind of mutant that a regular expression makes safely on one line of
# clang-format's layout. Binary operators are matched with a blank on each side, as
# clang-format writes them (and not templates' < >, references' &, pointers' *, or ->); each
# kind works on the line with its comments and literals blanked (`code`), so that nothing in
# them is mutated, except the kind that changes literals themselves.
SWAPS = [(" == ", " != "), (" != ", " == "), (" < ", " <= "), (" <= ", " < "), (" > ", " >= "),
         (" >= ", " > "), (" && ", " || "), (" || ", " && ")]
ARITHMETIC = [(" + ", " - "), (" - ", " + "), (" * ", " / "), (" / ", " * "), (" % ", " * "),
              (" += ", " -= "), (" -= ", " += "), (" *= ", " /= "), (" /= ", " *= "),
              (" |= ", " &= "), (" &= ", " |= "), (" << ", " >> "), (" >> ", " << ")]
WORD_SWAPS = [("true", "false"), ("false", "true")]
# An integer literal, with digit separators and a suffix (1'000'000L, 0x10u, 5s): the value
# changes and the suffix stays.
NUMBER = re.compile(r"(?<![\w.'])(0[xX][0-9a-fA-F']+|\d[\d']*)"
                    r"((?:[uU](?:ll|LL|l|L|z|Z)?|(?:ll|LL|l|L|z|Z)[uU]?|ms|us|ns|min|s|h)?)"
                    r"(?![\w.'])")
CALL_STATEMENT = re.compile(r"(?:[A-Za-z_][\w:]*(?:\.|->))*[A-Za-z_][\w:]*\(.*\);")
LVALUE = r"\*?(?:this->)?[A-Za-z_]\w*(?:(?:\.|->)\w+|\[[^\]]*\])*"
# Statements whose loss no compiler notices: an assignment to a variable or a field, a step
# of a counter, and the jumps.
ASSIGNMENT = re.compile(rf"({LVALUE}) (?:[-+*/%|&^]|<<|>>)?= (.+);")
STEP = re.compile(rf"(?:\+\+|--){LVALUE};|{LVALUE}(?:\+\+|--);")
JUMP = re.compile(r"(?:break|continue|return);")
NOT_CODE = re.compile(r"^(#|namespace\b|using\b|template\b|struct\b|class\b|enum\b|case\b|"
                      r"default:|public:|private:|static_assert\b|extern\b|\[\[|[{}();,\s]*$)")
DECLARATION = re.compile(r"^(?:(?:static|constexpr|const|inline) )*[\w:<>,*&]+ \w+(?:\[\w*\])*;$")
FUNCTION_HEAD = re.compile(r"^(?!if\b|for\b|while\b|switch\b|return\b|\[|\}).*\)( const)?"
                           r"( noexcept)? \{$")
# What the previous line of code ends with when this line starts a statement of its own.
STATEMENT_START = (";", "{", "}", ":")
ENUM = re.compile(r"\benum\s+(class\s+|struct\s+)?(\w+)\s*(?::\s*[\w:]+\s*)?\{([^}]*)\}")


def replaced(line: str, start: int, end: int, new: str) -> str:
    return line[:start] + new + line[end:]


def swaps(line, code, pairs, pattern=re.escape):
    """`old` -> `new` for each place each pair's old text is in the code."""
    found = []
    for old, new in pairs:
        for k, m in enumerate(re.finditer(pattern(old), code)):
            found.append((f"`{old.strip()}` -> `{new.strip()}` #{k + 1}",
                          replaced(line, m.start(), m.end(), new)))
    return found


def number_mutants(line, code):
    found = []
    for k, m in enumerate(NUMBER.finditer(code)):
        text, suffix = m.group(1), m.group(2)
        value = int(text.replace("'", ""), 0)
        for changed in (value + 1, value - 1):
            if changed < 0:
                continue
            new = (hex(changed) if text[:2].lower() == "0x" else str(changed)) + suffix
            found.append((f"`{text}{suffix}` -> `{new}` #{k + 1}",
                          replaced(line, m.start(), m.end(), new)))
    return found


def literal_mutants(line, code):
    """A string made empty (an empty one given a letter) and a character made the next one;
    the masked line tells where each literal is, as it keeps their quotes in place."""
    found = []
    for k, m in enumerate(re.finditer(r'(?<![\w"])"( *)"', code)):
        if line[m.start()] != '"' or code[m.end():m.end() + 1].isalnum():
            continue  # a raw string, or one with a user-defined suffix
        new = '"x"' if not m.group(1) else '""'
        found.append((f"string #{k + 1} -> `{new}`", replaced(line, m.start(), m.end(), new)))
    for k, m in enumerate(re.finditer(r"(?<![\w'])' '", code)):
        char = line[m.start() + 1]
        if char in "\\'" or not (" " <= char < "~"):
            continue
        new = f"'{chr(ord(char) + 1)}'"
        if new == "'\\'" or new == "'''":
            continue
        found.append((f"character #{k + 1} -> `{new}`", replaced(line, m.start(), m.end(), new)))
    return found


def not_mutants(line, code):
    """Each `!` dropped."""
    return [(f"`!` dropped #{k + 1}", replaced(line, m.start(), m.end(), ""))
            for k, m in enumerate(re.finditer(r"!(?!=)", code))]


def condition_mutants(line, code):
    """The whole condition of an if or a while made true, false or its opposite (a while only
    false, as true never ends), and a for's condition made false; on one line only."""
    found = []
    for keyword, values in (("if", ("true", "false", "!")), ("while", ("false", "!"))):
        m = re.search(rf"(?:^\s*(?:\}} else )?|\}} ){keyword} \(", code)
        if not m:
            continue
        start = m.end()
        end = closing_paren(code, start - 1)
        if end is None:  # the condition goes on after this line
            continue
        for value in values:
            if value == "!" and re.fullmatch(r"!\S+", code[start:end]):
                continue  # the same as the `!` dropped
            if value == "!":
                found.append(("condition negated",
                              replaced(line, start, end, f"!({line[start:end]})")))
            else:
                found.append((f"condition -> `{value}`", replaced(line, start, end, value)))
    m = re.match(r"\s*for \(", code)
    if m:
        end = closing_paren(code, m.end() - 1)
        parts = code[m.end():end].split(";") if end else []
        if len(parts) == 3 and parts[1].strip():  # not a range for, and a condition there
            start = m.end() + len(parts[0]) + 1
            found.append(("condition -> `false`",
                          replaced(line, start, start + len(parts[1]), " false")))
    for k, m in enumerate(re.finditer(r" \? ", code)):
        start = choice_start(code, m.start())
        if start is not None:
            for value in ("true", "false"):
                found.append((f"`?:` #{k + 1} condition -> `{value}`",
                              replaced(line, start, m.start(), value)))
    m = re.match(r"(\s*return )(.*);$", code)
    if m and re.search(r" (?:&&|\|\|) ", m.group(2)) and " ? " not in m.group(2):
        for value in ("true", "false"):
            found.append((f"returned condition -> `{value}`",
                          replaced(line, m.end(1), m.end(2), value)))
    return found


def choice_start(code: str, at: int):
    """Where the condition of the `?:` whose `?` is at `at` starts: after the `(`, `,`, `=`,
    `return` or `{` that comes before it, outside any parentheses; None when it is not on
    this line."""
    depth, i = 0, at - 1
    while i >= 0:
        ch = code[i]
        if ch in ")]":
            depth += 1
        elif ch in "([":
            if depth == 0:
                return i + 1
            depth -= 1
        elif depth == 0 and (ch in ",{" or (ch == "=" and code[i - 1:i] not in "=!<>" and
                                               code[i + 1:i + 2] != "=")):
            return i + 2 if code[i + 1:i + 2] == " " else i + 1
        elif depth == 0 and code[max(0, i - 6):i + 1] == "return ":
            return i + 1
        elif depth == 0 and ch in "?:":
            return None  # a nested choice: left alone
        i -= 1
    return None


def statement_mutants(line, code, previous, enums):
    """The statement dropped, when it is a whole statement on its own line: a call, an
    assignment, a counter's step or a jump; an assignment from a variable also turned round."""
    stripped = code.strip()
    if not previous.rstrip().endswith(STATEMENT_START):
        return []
    indent = line[:len(line) - len(line.lstrip())]
    if CALL_STATEMENT.fullmatch(stripped) and \
            closing_paren(stripped, stripped.index("(")) == len(stripped) - 2:
        return [("call dropped", indent + ";")]
    assignment = ASSIGNMENT.fullmatch(stripped)
    if assignment and stripped.count("(") == stripped.count(")"):
        found = [("statement dropped", indent + ";")]
        target, source = assignment.groups()
        constant = source in ("true", "false", "nullptr", "this") or source.isupper() or \
            source in enums[1] or "::" in source
        if re.fullmatch(LVALUE, source) and " = " in stripped and source != target and \
                not constant:
            found.append(("assignment turned round", f"{indent}{source} = {target};"))
        return found
    if STEP.fullmatch(stripped) or JUMP.fullmatch(stripped):
        return [("statement dropped", indent + ";")]
    return []


def enum_constants(text: str):
    """{enum name: its constants} of the enums defined in `text` (masked), and for unscoped
    ones also {constant: its enum's constants}; the constants in their order."""
    scoped, unscoped = {}, {}
    for m in ENUM.finditer(text):
        names = [part.split("=")[0].strip() for part in m.group(3).split(",")]
        names = [n for n in names if re.fullmatch(r"\w+", n)]
        if len(names) < 2:
            continue
        scoped.setdefault(m.group(2), []).append(names)
        if not m.group(1):
            for n in names:
                unscoped[n] = names
    return scoped, unscoped


def enum_mutants(line, code, enums):
    """Each use of an enum's constant swapped for the next one of the same enum."""
    scoped, unscoped = enums
    found = []
    for k, m in enumerate(re.finditer(r"(?<![\w:])(?:(\w+)::)?(\w+)\b(?!\s*::|\()", code)):
        name, constant = m.group(1), m.group(2)
        if name:
            lists = [c for c in scoped.get(name, []) if constant in c]
        else:
            lists = [unscoped[constant]] if constant in unscoped else []
        if len(lists) != 1:
            continue  # not an enum's, or more than one enum of that name has it
        names = lists[0]
        new = names[(names.index(constant) + 1) % len(names)]
        found.append((f"`{constant}` -> `{new}`",
                      replaced(line, m.start(2), m.end(2), new)))
    return found


def line_mutants(line: str, code: str, previous: str = ";", enums=({}, {})):
    """(description, mutated line) for each mutant of one line; `code` is the line masked,
    `previous` the masked line of code before it, `enums` what enum_constants found."""
    if any(p.match(code.strip()) for p in (NOT_CODE, DECLARATION, FUNCTION_HEAD)):
        return []
    return (swaps(line, code, SWAPS) + swaps(line, code, ARITHMETIC) +
            swaps(line, code, WORD_SWAPS, lambda old: rf"\b{old}\b") +
            number_mutants(line, code) + literal_mutants(line, code) +
            not_mutants(line, code) + condition_mutants(line, code) +
            enum_mutants(line, code, enums) + statement_mutants(line, code, previous, enums))


def source_lines(text: str):
    """[(line, the line masked, whether it starts in a block comment, the masked line of code
    before it, that line's text stripped)] of each line of a source."""
    out, in_comment, previous, before = [], False, ";", ""
    for line in text.split("\n"):
        code, after = masked(line, in_comment)
        out.append((line, code, in_comment, previous, before))
        in_comment = after
        if code.strip():
            previous, before = code, line.strip()
    return out


_enums = None


def service_enums():
    """The enums defined in the service's sources, read once."""
    global _enums
    if _enums is None:
        texts = ["\n".join(c for _, c, *_ in source_lines(p.read_text()))
                 for p in sorted((ROOT / SOURCES).rglob("*")) if p.suffix in (".h", ".cpp")]
        _enums = enum_constants("\n".join(texts))
    return _enums


def file_mutants(path: str, lines_wanted):
    """Every mutant of the file's lines in `lines_wanted` (None: all), in line order; none in
    the body of an enum's definition."""
    lines = source_lines((ROOT / path).read_text())
    codes = "\n".join(code for _, code, *_ in lines)
    in_enum = set()
    for m in ENUM.finditer(codes):
        first = codes.count("\n", 0, m.start()) + 1
        in_enum.update(range(first, first + m.group(0).count("\n") + 1))
    out, enums = [], service_enums()
    for number, (line, code, in_comment, previous, before) in enumerate(lines, 1):
        if not in_comment and number not in in_enum and \
                (lines_wanted is None or number in lines_wanted):
            for description, mutated in line_mutants(line, code, previous, enums):
                out.append({"file": path, "line": number, "text": line.strip(),
                            "before": before, "mutant": description, "mutated": mutated})
    return out


def changed_lines(base: str):
    """{file: set of line numbers} of the service's sources changed since `base`."""
    diff = subprocess.run(["git", "diff", "-U0", base, "--", SOURCES], cwd=ROOT, check=True,
                          capture_output=True, text=True).stdout
    files, current = {}, None
    for line in diff.splitlines():
        if line.startswith("+++ "):
            name = line[4:]
            current = name[2:] if name.startswith("b/") else None
            if current and current.endswith((".cpp", ".h")):
                files.setdefault(current, set())
            else:
                current = None
        elif line.startswith("@@") and current:
            m = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
            first, count = int(m.group(1)), int(m.group(2) or "1")
            files[current].update(range(first, first + count))
    return {f: lines for f, lines in files.items() if lines}


def last_merge_base():
    """The first parent of the newest merge on HEAD's first-parent line, so that the newest
    merge's commits and any after it are the change; HEAD's parent when there is no merge."""
    def git(*a):
        return subprocess.run(["git", *a], cwd=ROOT, capture_output=True, text=True).stdout.strip()
    merge = git("rev-list", "--first-parent", "--merges", "-n", "1", "HEAD")
    base = git("rev-parse", "--verify", "--quiet", f"{merge}^1" if merge else "HEAD~1")
    if not base:
        sys.exit("mutants: HEAD has no parent to compare with")
    print(f"mutants: the change since {base[:12]}, "
          + (f"the first parent of the merge {merge[:12]}" if merge
             else "HEAD's parent (no merge)"))
    return base


def spread_order(mutants):
    """The mutants in the order a run takes them: one of each file in turn, and within a file
    one of each line in turn, lines and a line's mutants each in the order of a digest of their
    text. Any first few are then spread over the files and their lines, and the order is the
    same on every run of the same sources, wherever the lines move."""
    def digest(*parts):
        return hashlib.sha256("\0".join(map(str, parts)).encode()).hexdigest()

    def in_turn(groups):
        groups = [list(g) for g in groups]
        out = []
        while any(groups):
            out += [g.pop(0) for g in groups if g]
        return out

    files = {}
    for m in mutants:
        files.setdefault(m["file"], {}).setdefault(m["line"], []).append(m)
    per_file = []
    for path in sorted(files):
        lines = sorted(files[path].values(), key=lambda ms: (digest(ms[0]["text"]), ms[0]["line"]))
        per_file.append(in_turn(sorted(ms, key=lambda m: digest(m["text"], m["mutant"]))
                                for ms in lines))
    return in_turn(per_file)


def read_equivalents():
    """{(file, line text, mutant): [(line before or None, why)]}, from entries of the form
    FILE @@ [LINE BEFORE @@] LINE @@ MUTANT @@ WHY."""
    entries = {}
    if EQUIVALENTS.exists():
        for line in EQUIVALENTS.read_text().splitlines():
            if line.strip() and not line.startswith("#"):
                parts = [p.strip() for p in line.split(" @@ ")]
                if len(parts) not in (4, 5) or not parts[-1]:
                    sys.exit(f"{EQUIVALENTS}: an entry is FILE @@ [LINE BEFORE @@] LINE @@ MUTANT "
                             f"@@ WHY: {line}")
                before = parts[1] if len(parts) == 5 else None
                key = (parts[0], parts[-3], parts[-2])
                entries.setdefault(key, []).append((before, parts[-1]))
    return entries


def check_equivalents(entries):
    """Each entry names exactly one line of its file, and a mutant that line gives: one that
    names none has outlived its line, one that names several would settle a line it was not
    written for. The problems, one a line."""
    problems = []
    for (path, text, mutant), settled in entries.items():
        source = (ROOT / path).read_text() if (ROOT / path).is_file() else ""
        lines = [(line.strip(), before) for line, _, _, _, before in source_lines(source)]
        for before, _ in settled:
            found = [n for n, (t, b) in enumerate(lines, 1)
                     if t == text and (before is None or b == before)]
            where = f"{path} @@ {before + ' @@ ' if before else ''}{text} @@ {mutant}"
            if len(found) != 1:
                problems.append(f"{where}: matches {len(found)} lines of the file"
                                + ("; give the line before it too" if found else ""))
            elif mutant not in {m["mutant"] for m in file_mutants(path, {found[0]})}:
                problems.append(f"{where}: the line gives no such mutant")
    return problems


def is_equivalent(entries, m) -> bool:
    return any(before in (None, m["before"])
               for before, _ in entries.get((m["file"], m["text"], m["mutant"]), []))


def build_jobs() -> str:
    """How many compilations run at once, as every build script of the project has it
    (scripts/settings.sh)."""
    settings = ROOT / "scripts" / "settings.sh"
    return subprocess.run(["bash", "-c", 'source "$1" && echo "$jobs"', "bash", str(settings)],
                          stdout=subprocess.PIPE, text=True, check=True).stdout.strip()


def descendants(pid: int) -> list[int]:
    """The processes that `pid` started, and theirs, as /proc shows them now."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):  # gone meanwhile
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        kids = children.get(todo.pop(), [])
        found += kids
        todo += kids
    return found


def kill_tree(pid: int):
    """Kills `pid`, the leader of a process group, everything in its group and everything it
    started that left the group (a service that a test runs in a session of its own). The group
    is stopped first, so that nothing in it starts more meanwhile."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pid, signal.SIGSTOP)
    for process in [pid] + descendants(pid):
        with contextlib.suppress(ProcessLookupError):
            os.kill(process, signal.SIGKILL)
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pid, signal.SIGKILL)


def run_killed_on_timeout(command, timeout):
    """(exit status, standard output) of `command`, run in a process group of its own; the
    status is None when `timeout` ran out. Then, or when this run is interrupted, all that it
    started is killed (a test left running would go on holding a machine-wide lock, or a
    port)."""
    # A test may print bytes that are not UTF-8 (a request it sent, say): they are read as
    # replacement characters rather than ending the run.
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, errors="replace", start_new_session=True)
    try:
        stdout, _ = process.communicate(timeout=timeout)
        return process.returncode, stdout
    except subprocess.TimeoutExpired:
        return None, ""
    finally:
        if process.returncode is None:
            kill_tree(process.pid)
            process.wait()
            process.stdout.close()
            process.stderr.close()


# A build folder's tests and what each can see, read from CTest and Ninja.
def preset_filter(preset: str):
    """The filter of the test preset of the build preset `preset` (CMakePresets.json), as a
    function of a test's name and labels: whether the test is meant for that build."""
    presets = json.loads((ROOT / "CMakePresets.json").read_text()).get("testPresets", [])
    wanted = next((p for p in presets if p.get("configurePreset") == preset), {})
    rules = wanted.get("filter", {})

    def meant(name: str, labels) -> bool:
        for side, keep in (("include", True), ("exclude", False)):
            rule = rules.get(side, {})
            for key, values in (("name", [name]), ("label", labels)):
                if key in rule and any(re.search(rule[key], v) for v in values) != keep:
                    return False
        return True
    return meant


class test_build:
    def __init__(self, folder: Path, jobs: str, preset: str = "test"):
        self.folder, self.jobs = folder, jobs
        meant = preset_filter(preset)
        listed = json.loads(subprocess.run(
            ["ctest", "--test-dir", str(folder), "--show-only=json-v1"], check=True,
            capture_output=True, text=True).stdout)
        self.tests = []  # (number, name, programs run, unit, labels)
        for number, t in enumerate(listed["tests"], 1):
            props = {p["name"]: p["value"] for p in t.get("properties", [])}
            words = t.get("command", []) + [v.split("=", 1)[-1].strip("'\"")
                                            for v in props.get("ENVIRONMENT", [])]
            programs = {str(Path(w).relative_to(folder)) for w in words
                        if w.startswith(str(folder) + "/") and os.access(w, os.X_OK)
                        and Path(w).is_file()}
            unit = any(w.startswith("--gtest_filter") for w in t.get("command", []))
            if meant(t["name"], props.get("LABELS", [])):
                self.tests.append((number, t["name"], programs, unit, props.get("LABELS", [])))
        self.sources = {p: self.program_sources(p)
                        for p in sorted(set().union(*(t[2] for t in self.tests)))}
        self.costs = self.read_costs()

    def ninja(self, *args) -> str:
        return subprocess.run(["ninja", "-C", str(self.folder), *args], check=True,
                              capture_output=True, text=True).stdout

    def program_sources(self, program: str) -> set:
        """The files of backend/ that go into a program: the sources of its objects (those of
        the libraries it links among them) and the headers they include."""
        inputs = self.ninja("-t", "inputs", program).split()
        objects = [i for i in inputs if i.endswith(".o")]
        found = {i for i in inputs if i.startswith(str(ROOT / SOURCES))}
        if objects:
            for line in self.ninja("-t", "deps", *objects).splitlines():
                if line.startswith("    " + str(ROOT / SOURCES)):
                    found.add(line.strip())
        return {str(Path(f).relative_to(ROOT)) for f in found}

    def read_costs(self) -> dict:
        """{test name: its average seconds} from CTest's record of earlier runs (the names
        after its "---" are those that failed last, by a mutant as often as not)."""
        path = self.folder / "Testing" / "Temporary" / "CTestCostData.txt"
        costs = {}
        for line in path.read_text().splitlines() if path.exists() else []:
            if line == "---":
                break
            if len(parts := line.rsplit(" ", 2)) == 3:
                costs[parts[0]] = float(parts[2])
        return costs

    def compiles(self, path: str) -> bool:
        return any(path in s for s in self.sources.values())

    def stages(self, path: str, exclude: str):
        """The tests that can see the file: (unit tests, the others), each [(number, name)];
        the others leave out those with a label `exclude` matches."""
        seeing = {p for p, s in self.sources.items() if path in s}
        units, others = [], []
        for number, name, programs, unit, labels in self.tests:
            if not programs & seeing:
                continue
            if unit:
                units.append((number, name))
            elif not (exclude and any(re.search(exclude, label) for label in labels)):
                others.append((number, name))
        return units, others

    def programs_of(self, tests, path: str):
        """The programs these tests run that link the file."""
        numbers = {number for number, _ in tests}
        return sorted({p for number, _, programs, _, _ in self.tests if number in numbers
                       for p in programs if path in self.sources.get(p, ())})

    def estimate(self, tests) -> float:
        """Seconds that CTest takes for these tests side by side, from their earlier times
        (1.5 times, on a shared machine); a test with no time recorded counts as the longest
        of the others (or 30 s)."""
        if not tests:
            return 0.0
        known = [self.costs[name] for _, name in tests if name in self.costs]
        times = known + [max(known, default=30.0)] * (len(tests) - len(known))
        return 1.5 * max(max(times), sum(times) / int(self.jobs)) + 2

    def compile(self, targets, timeout):
        """(built, ninja's output); built is None when `timeout` ran out."""
        returncode, stdout = run_killed_on_timeout(
            ["nice", "ninja", "-C", str(self.folder), f"-j{self.jobs}", *targets], timeout)
        if returncode is None:
            return None, TIMED_OUT
        return returncode == 0, stdout

    def run(self, tests, timeout, unit_timeout=None, unmutated=False):
        """(passed, what failed) of these tests, side by side; passed is None when `timeout`
        ran out. `unit_timeout` bounds each test that sets no limit of its own."""
        if not tests:
            return True, ""
        command = ["ctest", "--test-dir", str(self.folder), f"-j{self.jobs}",
                   "--stop-on-failure", "--output-on-failure",
                   "-I", "0,0,0," + ",".join(str(number) for number, _ in tests)]
        if unit_timeout:
            command += ["--timeout", f"{unit_timeout:.0f}"]
        # CTest keeps each test's average time in the build folder; a mutant's run (a hang
        # until a limit) is not the test's time, so the record is put back as it was.
        costs = self.folder / "Testing" / "Temporary" / "CTestCostData.txt"
        kept = costs.read_bytes() if costs.exists() and not unmutated else None
        try:
            returncode, stdout = run_killed_on_timeout(command, timeout)
        finally:
            if kept is not None:
                write_atomically(costs, kept)
        if returncode is None:
            return None, TIMED_OUT
        if returncode == 0:
            return True, ""
        failed = re.findall(r"\d+ - (.+?) \((?:Failed|Timeout|SEGFAULT|Subprocess|Child|"
                            r"Exception|OTHER)", stdout)
        failed = list(dict.fromkeys(name.split("  # ")[0] for name in failed))
        if len(failed) > 2:
            failed[2:] = [f"and {len(failed) - 2} more"]
        return False, " ".join(failed) or f"ctest exit {returncode}"


# The builds a file outside the test build may be in, each with the preset that configures it.
ASIO_BUILD = ("asan-asio", "build/asan-asio")  # where a file outside the test build may be
SANITIZER_BUILD = ("asan", "build/asan")  # where a survivor of the test build is tried again
WINDOWS_ONLY = re.compile(r"(_windows\.(cpp|h)|hmac_cng\.cpp|windows_api\.h)$")


def first_compiler_message(log: str) -> str:
    """The compiler's first error, with its flag where it is a warning made one, so that a
    mutant a warning refuses is told from one that is not C++."""
    for line in log.splitlines():
        if re.search(r"\berror\b", line) and not line.startswith(("FAILED:", "ninja:")):
            return re.sub(r"^\S*/", "", line.strip())[:200]
    return (log.strip().splitlines() or ["no output"])[-1][:200]


def verdict(built, units, others, equivalent: bool) -> str:
    """A mutant's outcome from its steps: built True, False or None (not finished); each
    stage's passed True, False or None (not finished), and "skipped" for a stage not run."""
    if built is None:
        return "not finished"
    if not built:
        return "did not build"
    if units is not True:
        return "caught" if units is False else "not finished"
    if equivalent:
        return "equivalent"
    if others is False:
        return "caught"
    return "not finished" if others is None else "survived"


def mutated_text(m) -> bytes:
    lines = (ROOT / m["file"]).read_bytes().decode().split("\n")
    lines[m["line"] - 1] = m["mutated"]
    return "\n".join(lines).encode()


def judge(m, build, stages, equivalent, deadline, build_seconds):
    """(outcome, what decided it) of one mutant, with the file put back after it. `stages` is
    [(tests, limit of each test)]: the waves of the unit tests, then the other tests (limit
    None), each run only when the ones before it passed; the programs of each are built just
    before it, so that a mutant the first wave catches waits for no other link. Each build's
    seconds are added to `build_seconds`."""
    path = ROOT / m["file"]
    original = path.read_bytes()
    mutated = mutated_text(m)
    backup = build.folder / "mutants-originals" / m["file"]
    keep_original(backup, original, m, mutated)
    try:
        write_atomically(path, mutated)
        for k, (tests, limit) in enumerate(stages):
            second = k == len(stages) - 1 and limit is None
            if not tests or (second and equivalent):
                continue
            t = time.monotonic()
            built, log = build.compile(build.programs_of(tests, m["file"]),
                                       deadline - time.monotonic())
            build_seconds.append(time.monotonic() - t)
            if not built:
                return verdict(built, None, None, False), \
                    first_compiler_message(log) if built is False else "its build, by the budget"
            left = deadline - time.monotonic()
            wall = wave_limit(build, tests, limit) if limit else left
            passed, by = build.run(tests, min(left, wall), limit)
            if passed is None and wall < left:
                passed, by = False, f"a test that ran past {wall:.0f} s"
            if passed is not True:
                return (verdict(True, True, passed, False) if second else
                        verdict(True, passed, "skipped", equivalent)), by
        return verdict(True, True, "skipped" if equivalent else True, equivalent), ""
    finally:
        put_back(path, backup, original)


@contextlib.contextmanager
def signals_deferred():
    """Ctrl-C and SIGTERM wait until the block has ended (and then take effect)."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    try:
        # A signal that came just before is taken here, once they are blocked: hence within
        # the try, so that they are unblocked again.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def temporary_beside(path: Path) -> Path:
    return path.with_name(f".{path.name}.mutants-new")


def write_atomically(path: Path, data: bytes):
    """Replaces the file's bytes with `data` in one step: a stop at any point leaves the old
    bytes or the new ones, never a part (a file beside it, synced, renamed over it)."""
    new = temporary_beside(path)
    with signals_deferred():
        with open(new, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if path.exists():
            shutil.copymode(path, new)
        os.replace(new, path)


def keep_original(backup: Path, original: bytes, mutant: dict, mutated: bytes):
    """Keeps the original and, beside it, what the mutated file will be: both are there before
    the source is mutated."""
    backup.parent.mkdir(parents=True, exist_ok=True)
    write_atomically(backup, original)
    record = {"sha256": hashlib.sha256(mutated).hexdigest(), "line": mutant["line"],
              "text": mutant["text"], "mutated": mutant["mutated"].strip()}
    write_atomically(backup.with_name(backup.name + RECORD), json.dumps(record).encode())


def forget_original(backup: Path):
    for path in (backup.with_name(backup.name + RECORD), backup):
        path.unlink(missing_ok=True)


def put_back(path: Path, backup: Path, original: bytes):
    """The original back in the sources, and its kept copy gone, with signals waiting."""
    with signals_deferred():
        write_atomically(path, original)
        forget_original(backup)


def restore_leftovers(keep: Path):
    """Puts back a file that a run stopped hard (SIGKILL, power) left mutated, where it still is
    that mutant; one edited since is left as it is, with the mutated line named."""
    for saved in sorted(keep.rglob("*")) if keep.exists() else []:
        if not saved.is_file() or saved.name.endswith(RECORD):
            continue
        target = ROOT / saved.relative_to(keep)
        name = target.relative_to(ROOT)
        record_path = saved.with_name(saved.name + RECORD)
        record = json.loads(record_path.read_text()) if record_path.exists() else None
        current = target.read_bytes() if target.is_file() else None
        original = saved.read_bytes()
        with signals_deferred():
            if current == original:
                pass  # put back already, or never mutated
            elif record and current is not None and \
                    hashlib.sha256(current).hexdigest() == record["sha256"]:
                write_atomically(target, original)
                print(f"mutants: put back {name}, which a stopped run had left mutated")
            elif record:
                print(f"mutants: left {name} as it is: an earlier run, stopped hard, had "
                      f"mutated line {record['line']} (`{record['text']}` -> "
                      f"`{record['mutated']}`), and the file has changed since; see that it "
                      "holds no mutant")
            else:  # kept by a version of this script that wrote no record
                print(f"mutants: left {name} as it is: an earlier run, stopped hard, kept no "
                      "record of its mutant; see that the file holds none (git diff)")
            forget_original(saved)
            temporary_beside(target).unlink(missing_ok=True)
    for record_path in keep.rglob(f"*{RECORD}") if keep.exists() else []:
        record_path.unlink()  # its original was forgotten first


def interrupted(*_):
    raise KeyboardInterrupt


# The folders of the kept originals, as main finds them: a stop that comes before a restore
# has made signals wait leaves the mutant in the sources, and it is put back from there.
kept_originals = []


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", help="mutate every line of these files; FILE:LINE "
                        "for one line")
    parser.add_argument("--base", help="mutate the lines of backend/ changed since this revision; "
                        "'last-merge': since the first parent of the newest merge")
    parser.add_argument("--build", default="build/test", help="the configured build folder")
    parser.add_argument("--budget", type=float, default=600, help="seconds for the whole run")
    parser.add_argument("--max", type=int, help="at most this many mutants, spread over the "
                        "files and lines")
    parser.add_argument("--suite-exclude", default="fault|drain",
                        help="ctest labels (a regular expression) the second stage leaves out: "
                        "by default the fault and drain runs, minutes of load each, which the "
                        "tests step runs; '' for none")
    parser.add_argument("--list", action="store_true", help="print the mutants and stop")
    args = parser.parse_args()
    if bool(args.base) == bool(args.files):
        parser.error("give --base REV or files, not both")
    return args


def wanted_mutants(args):
    """Every mutant of the lines asked for, in the order a run takes them."""
    if args.base == "last-merge":
        args.base = last_merge_base()
    if args.base:
        wanted = changed_lines(args.base)
    else:
        wanted = {}
        for name in args.files:  # FILE, or FILE:LINE for one line of it
            path, _, line = name.rpartition(":") if re.search(r":\d+$", name) else (name, "", "")
            path = str((Path.cwd() / path).resolve().relative_to(ROOT))
            if line:
                wanted.setdefault(path, set())
                if wanted[path] is not None:
                    wanted[path].add(int(line))
            else:
                wanted[path] = None
    mutants = []
    for path in sorted(wanted):
        mutants += file_mutants(path, wanted[path])
    return spread_order(mutants), len(wanted)


def other_build(preset: str, folder, jobs: str, timeout=None):
    """The build of another preset, configured and built here when it is not (its programs
    must be there for CTest to list their tests), within `timeout` s; None when that fails."""
    folder = ROOT / folder
    if not (folder / "build.ninja").exists():
        print(f"mutants: configuring {folder.relative_to(ROOT)} (cmake --preset {preset})",
              flush=True)
        if subprocess.run(["cmake", "--preset", preset], cwd=ROOT,
                          stdout=subprocess.DEVNULL).returncode != 0:
            return None
    t = time.monotonic()
    returncode, log = run_killed_on_timeout(["nice", "ninja", "-C", str(folder), f"-j{jobs}"],
                                            timeout)
    if returncode != 0:
        print(f"mutants: {folder.relative_to(ROOT)} does not build" +
              (" within the budget" if returncode is None else f":\n{log[-2000:]}"),
              file=sys.stderr)
        return None
    print(f"mutants: {folder.relative_to(ROOT)} built ({time.monotonic() - t:.0f} s)", flush=True)
    return test_build(folder, jobs, preset)


def builds_for(files, args, jobs):
    """{file: the test_build that compiles it, or why it is not mutated}."""
    # Built before CTest lists its tests: a run stopped in a link leaves a program that
    # CTest's test discovery cannot start.
    test, asio, out = other_build("test", (ROOT / args.build).resolve(), jobs), [], {}
    if not test:
        sys.exit(f"mutants: {args.build} does not build")
    for path in files:
        if not test.compiles(path) and not WINDOWS_ONLY.search(path) and not asio:
            asio.append(other_build(*ASIO_BUILD, jobs))
        out[path] = next((b for b in [test] + asio if b and b.compiles(path)), None) or (
            "compiled only for Windows (scripts/windows.sh builds it under Wine, where this "
            "tool does not run)" if WINDOWS_ONLY.search(path) else
            f"compiled by none of the builds here (test, {ASIO_BUILD[0]})")
    return out


def clean_runs(builds, mutants, exclude, deadline):
    """Runs, unmutated, the tests the mutants will meet that have no time of their own yet (or
    failed last time): they must pass, and they tell how long each takes. Exits when one
    fails."""
    for build in {id(b): b for b in builds.values() if not isinstance(b, str)}.values():
        files = {m["file"] for m in mutants if builds[m["file"]] is build}
        if not files:
            continue
        failed = timed(build, [t for f in files for stage in build.stages(f, exclude)
                               for t in stage], deadline)
        if failed:
            sys.exit(f"mutants: unmutated, these tests fail: {failed}")


def timed(build, tests, deadline) -> str:
    """Runs, unmutated, those of the tests that have no time of their own yet (or failed last
    time), for their times; what failed, or "" when they passed."""
    untimed = sorted({t for t in tests if t[1] not in build.costs})
    if not untimed:
        return ""
    t = time.monotonic()
    passed, failed = build.run(untimed, deadline - time.monotonic(), 600, unmutated=True)
    build.costs = build.read_costs()
    print(f"mutants: {len(untimed)} tests of {build.folder.relative_to(ROOT)} run unmutated for "
          f"their times ({time.monotonic() - t:.0f} s)", flush=True)
    return "" if passed else failed


def run_mutants(mutants, builds, args, equivalents, deadline, sanitized=None):
    """Judges the mutants in turn, each only when what it may take (its build, then both
    stages, as if it survived the first) fits in the time left: the budget is kept by judging
    fewer, never by cutting a mutant's tests short. A survivor meets the unit tests that can
    see it once more in the sanitizer build `sanitized()` gives (None: none), where undefined
    behaviour that changes no result (a read past an array, a conversion out of range, a
    freed object used) fails them. [(mutant, outcome, what decided it)], and how many were
    left out."""
    results, build_times, skipped = [], {}, 0
    for m in mutants:
        build = builds[m["file"]]
        seen = build_times.setdefault(build.folder, [])
        units, others = build.stages(m["file"], args.suite_exclude)
        stages = unit_waves(build, units) + [(others, None)]
        if not fits(build, stages, seen, deadline):
            skipped += 1
            continue
        t, spent = time.monotonic(), []
        outcome, by = judge(m, build, stages, is_equivalent(equivalents, m), deadline, spent)
        if outcome != "did not build" and spent:
            seen.append(max(spent))
        results.append((m, outcome, by))
        said(len(results), m, outcome, by, t)
    # Last, when every mutant has its verdict here: the sanitizer build is built only when a
    # survivor needs it, and minutes of building come after the quick verdicts, not before.
    for k, (m, outcome, _) in enumerate(results):
        if outcome != "survived" or not sanitized or not (other := sanitized(deadline)) or \
                not other.compiles(m["file"]):
            continue
        units = other.stages(m["file"], args.suite_exclude)[0]
        if failed := timed(other, units, deadline):  # a failure there would catch nothing
            print(f"mutants: unmutated, these tests of {other.folder.relative_to(ROOT)} fail: "
                  f"{failed}; the survivors are not tried there")
            break
        stages = unit_waves(other, units) + [([], None)]
        if not fits(other, stages, build_times.setdefault(other.folder, []), deadline):
            said(k + 1, m, outcome, f"none: no time was left to try it in "
                 f"{other.folder.relative_to(ROOT)}", time.monotonic())
            continue
        t = time.monotonic()
        outcome, by = judge(m, other, stages, False, deadline, build_times[other.folder])
        by = f"{by} (in {other.folder.relative_to(ROOT)})" if by else by
        results[k] = (m, outcome, by)
        said(k + 1, m, outcome, by, t)
    return results, skipped


def said(number, m, outcome, by, started):
    print(f"[{number}] {outcome:<13} {m['file']}:{m['line']}: {m['mutant']}"
          f"{'  by ' + by if by else ''}  ({time.monotonic() - started:.0f} s)", flush=True)


QUICK = 1.0  # seconds: the unit tests that earlier runs timed below this go first


def unit_waves(build, units):
    """The unit tests in waves, [(tests, the limit of each)]: first those that earlier runs
    timed below QUICK s, which catch most mutants in seconds, then the rest, so that a mutant
    the quick ones catch waits for no long test. A wave's limit is five times its longest
    earlier time, and 10 s more: a mutant that makes a test hang is caught when it ends."""
    quick = [t for t in units if build.costs.get(t[1], QUICK) < QUICK]
    waves = [w for w in (quick, [t for t in units if t not in quick]) if w]
    return [(w, 5 * max(build.costs.get(n, 1.0) for _, n in w) + 10) for w in waves]


def wave_limit(build, tests, limit) -> float:
    """The seconds a wave of unit tests may take in `build`, each test held to `limit`: past
    them a test of it hangs, whatever longer limit of its own (a TIMEOUT property) CTest keeps."""
    return max(build.estimate(tests), limit)


def fits(build, stages, build_seconds, deadline) -> bool:
    """Whether what a mutant may take fits in the time left: a build before each stage, as long
    as the longest of the folder's last builds (60 s before its first), and one more to leave
    the folder built from the sources, with what its stages may take."""
    need = reserve(build, stages)
    guess = max(build_seconds[-5:]) if build_seconds else 60.0
    builds = 1 + sum(1 for tests, _ in stages if tests)
    return need is not None and guess * builds + need <= deadline - time.monotonic()


def reserve(build, stages):
    """The seconds a mutant's stages may take, builds aside: the longer of a run where a test of
    some wave hangs until its limit, after the waves before it passed, and one where every
    stage passes; None when a stage has no estimate."""
    estimates = [build.estimate(tests) for tests, _ in stages]
    if None in estimates:
        return None
    worst, before = sum(estimates), 0.0
    for (tests, limit), estimate in zip(stages, estimates):
        if tests and limit:
            worst = max(worst, before + wave_limit(build, tests, limit))
        before += estimate
    return worst


def report(results, skipped, refused, started) -> int:
    """Prints what is to settle and the tally; the exit status: 1 when a mutant survived or
    did not finish, or when there were mutants and the budget held none of them (a step that
    judged nothing guards nothing)."""
    tally = {k: 0 for k in ("caught", "did not build", "equivalent", "survived",
                            "not finished")}
    for m, outcome, _ in results:
        tally[outcome] += 1
        if outcome == "survived":
            print(f"\nSURVIVOR {m['file']}:{m['line']}: {m['mutant']}\n"
                  f"  was: {m['text']}\n  now: {m['mutated'].strip()}\n"
                  f"  settle it with a test that catches it, or, when no test can tell it "
                  f"apart, with a line in {EQUIVALENTS.relative_to(ROOT)}:\n"
                  f"  {m['file']} @@ {m['text']} @@ {m['mutant']} @@ WHY")
        elif outcome == "not finished":
            print(f"\nNOT FINISHED {m['file']}:{m['line']}: {m['mutant']}: its tests did not "
                  "end within the budget, so nothing says they would catch it")
    for path, why in sorted(refused.items()):
        print(f"mutants: {path} not mutated: {why}")
    print(f"\nmutants: {len(results)} judged, " + ", ".join(f"{k} {v}" for k, v in tally.items())
          + f"; {skipped} left out before they started, as the budget would not hold them; "
          f"{time.monotonic() - started:.0f} s")
    if skipped and not results:
        print("mutants: FAILED: not one mutant fitted the budget; give it more seconds")
        return 1
    return 1 if tally["survived"] or tally["not finished"] else 0


def main():
    args = parse_arguments()
    started = time.monotonic()
    deadline = started + args.budget
    mutants, file_count = wanted_mutants(args)
    if args.max is not None:
        mutants = mutants[:args.max]
    if args.list:
        for m in mutants:
            print(f"{m['file']}:{m['line']}: {m['mutant']}: {m['mutated'].strip()}")
        return 0
    equivalents = read_equivalents()
    problems = check_equivalents(equivalents)
    if problems:
        sys.exit(f"mutants: {EQUIVALENTS.relative_to(ROOT)}:\n  " + "\n  ".join(problems))
    print(f"mutants: {len(mutants)} in {file_count} file(s), budget {args.budget:.0f} s")
    if not mutants:
        return 0
    # What a run stopped hard left mutated is put back before anything is built from it.
    for folder in ((ROOT / args.build).resolve(), ROOT / ASIO_BUILD[1], ROOT / SANITIZER_BUILD[1]):
        kept_originals.append(folder / "mutants-originals")
        restore_leftovers(kept_originals[-1])
    signal.signal(signal.SIGTERM, interrupted)
    builds = builds_for(sorted({m["file"] for m in mutants}), args, build_jobs())
    for path, build in builds.items():
        if not isinstance(build, str) and build.stages(path, "") == ([], []):
            builds[path] = f"no test of {build.folder.relative_to(ROOT)} can see it"
    refused = {p: b for p, b in builds.items() if isinstance(b, str)}
    mutants = [m for m in mutants if m["file"] not in refused]
    clean_runs(builds, mutants, args.suite_exclude, deadline)
    sanitizer = []

    def sanitized(deadline):
        if not sanitizer:
            sanitizer.append(other_build(*SANITIZER_BUILD, build_jobs(),
                                         deadline - time.monotonic()))
        return sanitizer[0]
    results, skipped = run_mutants(mutants, builds, args, equivalents, deadline, sanitized)
    for build in {id(b): b for b in builds.values() if not isinstance(b, str)}.values():
        build.compile([], 900)  # the build folder is left built from the sources as they are
    return report(results, skipped, refused, started)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        for folder in kept_originals:
            restore_leftovers(folder)
        sys.exit("mutants: interrupted; the mutated file was put back")
