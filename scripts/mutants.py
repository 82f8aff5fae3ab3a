#!/usr/bin/env python3
"""Mutation testing of the service's sources: one small change to one line at a time, rebuilt,
and tested, so that a change no test notices is seen.

  scripts/mutants.py --base REV          the lines of backend/ changed since REV
  scripts/mutants.py FILE...             every line of these files

Each mutant is built incrementally in an existing build folder (--build, by default build/test,
the "test" preset), then the unit tests of the layer it is in run; only a mutant they let pass
meets the whole suite (ctest). A mutant that still passes is a survivor. A survivor is settled
by a test that catches it, or by an entry in tests/mutants/equivalent.txt that says why no test
can tell it apart from the original:

  FILE @@ LINE TEXT @@ MUTANT @@ WHY

(the line's text without its indentation, and the mutant as printed, so that entries outlive
edits elsewhere in the file). Exits 1 when a survivor is not settled. The mutants are the same,
in the same order, on every run of the same sources: --max takes an even spread of them, and
those not run within --budget seconds are reported as not run. The mutated file is always put
back, also on Ctrl-C; a copy kept in the build folder puts it back after a harder stop.
"""

import argparse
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

# The unit tests of each layer: (folder under backend/validate_token/, build target, gtest
# filter). The first folder that a file's path starts with is its layer.
LAYERS = [
    ("platform/json/", "json_reader_test", "*"),
    ("platform/base64url/", "base64url_test", "*"),
    ("platform/text/", "ascii_test", "*"),
    ("platform/crypto/", "hmac_test", "*"),
    ("platform/console/", "console_test", "*"),
    ("platform/process/", "secret_memory_test", "*"),
    ("platform/http/protocol/", "http_tests", "router.*:connection.*:session.*:timeouts.*:loops.*"),
    ("platform/http/client/", "http_tests", "url.*:client.*"),
    ("platform/http/serving/", "http_tests", "*"),
    ("verification/", "verification_test", "*"),
    ("handlers/", "handlers_test", "*"),
]

# Comparison and boundary flips, && and ||, and true and false. Operators are matched with a
# blank on each side, as clang-format writes binary operators (and not templates or references).
SWAPS = [(" == ", " != "), (" != ", " == "), (" < ", " <= "), (" <= ", " < "), (" > ", " >= "),
         (" >= ", " > "), (" && ", " || "), (" || ", " && ")]
WORD_SWAPS = [("true", "false"), ("false", "true")]
NUMBER = re.compile(r"(?<![\w.'])(0x[0-9a-fA-F]+|\d+)(?![\w.'])")
CALL_STATEMENT = re.compile(r"(?:[A-Za-z_][\w:]*(?:\.|->))*[A-Za-z_][\w:]*\(.*\);")
NOT_CODE = re.compile(r"^(#|namespace\b|using\b|template\b|struct\b|class\b|enum\b|case\b|"
                      r"default:|public:|private:|static_assert\b|[{}();,\s]*$)")
DECLARATION = re.compile(r"^(?:(?:static|constexpr|const|inline) )*[\w:<>,*&]+ \w+(?:\[\w*\])*;$")
FUNCTION_HEAD = re.compile(r"^(?!if\b|for\b|while\b|switch\b|return\b|\[|\}).*\)( const)?"
                           r"( noexcept)? \{$")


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


def line_mutants(line: str, code: str):
    """(description, mutated line) for each mutant of one line; `code` is the line masked."""
    if any(p.match(code.strip()) for p in (NOT_CODE, DECLARATION, FUNCTION_HEAD)):
        return []
    found = []
    for old, new in SWAPS:
        for k, m in enumerate(re.finditer(re.escape(old), code)):
            found.append((f"`{old.strip()}` -> `{new.strip()}` #{k + 1}",
                          line[:m.start()] + new + line[m.end():]))
    for old, new in WORD_SWAPS:
        for k, m in enumerate(re.finditer(rf"\b{old}\b", code)):
            found.append((f"`{old}` -> `{new}` #{k + 1}", line[:m.start()] + new + line[m.end():]))
    for k, m in enumerate(NUMBER.finditer(code)):
        text = m.group(1)
        value = int(text, 0)
        for changed in (value + 1, value - 1):
            if changed < 0:
                continue
            new = hex(changed) if text.startswith("0x") else str(changed)
            found.append((f"`{text}` -> `{new}` #{k + 1}", line[:m.start()] + new + line[m.end():]))
    stripped = code.strip()
    condition = re.match(r"\s*(?:\} else )?if \(", code)
    if condition:
        start = condition.end()
        end = closing_paren(code, start - 1)
        if end is not None:  # the whole condition is on this line
            for value in ("true", "false"):
                found.append((f"condition -> `{value}`", line[:start] + value + line[end:]))
    if CALL_STATEMENT.fullmatch(stripped) and closing_paren(stripped, stripped.index("(")) == \
            len(stripped) - 2:
        indent = line[:len(line) - len(line.lstrip())]
        found.append(("call dropped", indent + ";"))
    return found


def file_mutants(path: str, lines_wanted):
    """Every mutant of the file's lines in `lines_wanted` (None: all), in line order."""
    out, in_comment = [], False
    text = (ROOT / path).read_text().split("\n")
    for number, line in enumerate(text, 1):
        code, in_comment_after = masked(line, in_comment)
        if not in_comment and (lines_wanted is None or number in lines_wanted):
            for description, mutated in line_mutants(line, code):
                out.append({"file": path, "line": number, "text": line.strip(),
                            "mutant": description, "mutated": mutated})
        in_comment = in_comment_after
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
          + (f"the first parent of the merge {merge[:12]}" if merge else "HEAD's parent (no merge)"))
    return base


def spread(items, cap):
    """At most `cap` of `items`, evenly spread over them, in their order."""
    if cap is None or len(items) <= cap:
        return items
    return [items[i * len(items) // cap] for i in range(cap)]


def read_equivalents():
    """{(file, line text, mutant): why}."""
    entries = {}
    if EQUIVALENTS.exists():
        for line in EQUIVALENTS.read_text().splitlines():
            if line.strip() and not line.startswith("#"):
                parts = [p.strip() for p in line.split(" @@ ")]
                if len(parts) != 4 or not parts[3]:
                    sys.exit(f"{EQUIVALENTS}: an entry is FILE @@ LINE @@ MUTANT @@ WHY: {line}")
                entries[tuple(parts[:3])] = parts[3]
    return entries


def namespace_wrapper():
    """The command prefix that runs tests in a network namespace of their own, so that their
    sockets see no other test's (as root, or in a user namespace where the system allows it);
    none where neither works."""
    script = "ip link set lo up && exec \"$@\""
    for unshare in (["unshare", "-n"], ["unshare", "-rn"]):
        prefix = unshare + ["sh", "-c", script, "sh"]
        try:
            if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
                return prefix
        except FileNotFoundError:
            break
    print("mutants: tests run without a network namespace of their own", file=sys.stderr)
    return []


def build_jobs() -> str:
    """How many compilations run at once, as every build script of the project has it
    (scripts/settings.sh)."""
    settings = ROOT / "scripts" / "settings.sh"
    return subprocess.run(["bash", "-c", 'source "$1" && echo "$jobs"', "bash", str(settings)],
                          stdout=subprocess.PIPE, text=True, check=True).stdout.strip()


class runner:
    def __init__(self, build: Path, wrapper):
        self.build, self.wrapper = build, wrapper
        self.jobs = build_jobs()

    def compile(self, targets, timeout=900):
        """(built, ninja's last words); built is None when `timeout` ran out."""
        try:
            r = subprocess.run(["nice", "ninja", "-C", str(self.build), f"-j{self.jobs}", *targets],
                               capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, TIMED_OUT
        return r.returncode == 0, r.stdout[-2000:]

    def run(self, command, timeout):
        """(passed, what failed); what failed is "timed out" when `timeout` ran out."""
        try:
            r = subprocess.run(self.wrapper + command, capture_output=True, text=True,
                               timeout=timeout, start_new_session=True)
        except subprocess.TimeoutExpired:
            return False, TIMED_OUT
        if r.returncode == 0:
            return True, ""
        failed = re.findall(r"\[  FAILED  \] (\S+)", r.stdout) or \
            re.findall(r"\d+ - (\S+) \(", r.stdout)
        failed = list(dict.fromkeys(failed))
        if len(failed) > 2:
            failed[2:] = [f"and {len(failed) - 2} more"]
        return False, " ".join(failed) or f"exit {r.returncode}"

    def unit(self, layer, timeout):
        _, target, gtest_filter = layer
        binary = next(self.build.rglob(target))
        return self.run([str(binary), f"--gtest_filter={gtest_filter}", "--gtest_brief=1"],
                        timeout)

    def suite(self, timeout, exclude):
        return self.run(["ctest", "--test-dir", str(self.build), "--stop-on-failure",
                         "--output-on-failure"] + (["-LE", exclude] if exclude else []), timeout)


def layer_of(path: str):
    inside = path[len(SOURCES):] if path.startswith(SOURCES) else path
    return next((layer for layer in LAYERS if inside.startswith(layer[0])), None)


def restore_leftovers(keep: Path):
    """Puts back a file that a run stopped hard (SIGKILL, power) left mutated."""
    for saved in keep.rglob("*") if keep.exists() else []:
        if saved.is_file():
            target = ROOT / saved.relative_to(keep)
            shutil.copyfile(saved, target)
            print(f"mutants: put back {target.relative_to(ROOT)}, left mutated by an earlier run")
            saved.unlink()


def interrupted(*_):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", help="mutate every line of these files")
    parser.add_argument("--base", help="mutate the lines of backend/ changed since this revision; "
                        "'last-merge': since the first parent of the newest merge")
    parser.add_argument("--build", default="build/test", help="the configured build folder")
    parser.add_argument("--budget", type=float, default=600, help="seconds for the whole run")
    parser.add_argument("--max", type=int, help="at most this many mutants, evenly spread")
    parser.add_argument("--suite-exclude", default="fault",
                        help="ctest labels (a regular expression) the whole suite leaves out: by "
                        "default the fault runs, minutes of load each; '' for none")
    parser.add_argument("--units-only", action="store_true",
                        help="a quicker first look: the survivors of the layers' unit tests, "
                        "without the whole suite")
    parser.add_argument("--list", action="store_true", help="print the mutants and stop")
    args = parser.parse_args()
    if bool(args.base) == bool(args.files):
        parser.error("give --base REV or files, not both")
    started = time.monotonic()
    build = (ROOT / args.build).resolve()

    if args.base == "last-merge":
        args.base = last_merge_base()
    if args.base:
        wanted = changed_lines(args.base)
    else:
        wanted = {str((Path.cwd() / f).resolve().relative_to(ROOT)): None for f in args.files}
    mutants = []
    for path in sorted(wanted):
        if layer_of(path) is None:
            print(f"mutants: {path} is in no layer with unit tests; skipped")
            continue
        mutants += file_mutants(path, wanted[path])
    mutants = spread(mutants, args.max)
    if args.list:
        for m in mutants:
            print(f"{m['file']}:{m['line']}: {m['mutant']}: {m['mutated'].strip()}")
        return 0
    print(f"mutants: {len(mutants)} in {len(wanted)} file(s), budget {args.budget:.0f} s")
    if not mutants:
        return 0

    equivalents = read_equivalents()
    keep = build / "mutants-originals"
    restore_leftovers(keep)
    run = runner(build, namespace_wrapper())
    signal.signal(signal.SIGTERM, interrupted)

    # The clean build must pass the layers' tests, and tells how long they take.
    layers = {layer_of(m["file"]) for m in mutants}
    targets = sorted({layer[1] for layer in layers})
    ok, log = run.compile(targets)
    if not ok:
        sys.exit(f"mutants: the unmutated build fails:\n{log}")
    unit_time = {}
    for layer in layers:
        t = time.monotonic()
        passed, failed = run.unit(layer, 600)
        if not passed:
            sys.exit(f"mutants: the unmutated {layer[1]} fails: {failed}")
        unit_time[layer] = time.monotonic() - t

    tally = {"caught": 0, "did not build": 0, "equivalent": 0, "survived": 0, "not run": 0}
    survivors, unfinished, suite_built = [], [], False
    for index, m in enumerate(mutants, 1):
        left = args.budget - (time.monotonic() - started)
        if left <= 0:
            tally["not run"] = len(mutants) - index + 1
            for rest in mutants[index - 1:]:
                print(f"not run   {rest['file']}:{rest['line']}: {rest['mutant']}")
            break
        layer = layer_of(m["file"])
        path = ROOT / m["file"]
        original = path.read_text()
        lines = original.split("\n")
        lines[m["line"] - 1] = m["mutated"]
        backup = keep / m["file"]
        backup.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(path, backup)
        t = time.monotonic()
        try:
            path.write_text("\n".join(lines))
            outcome, by = "survived", ""
            ok, _ = run.compile([layer[1]], timeout=max(left, 60))
            if ok is None:
                outcome, by = "not run", "its build, cut short by the budget"
            elif not ok:
                outcome = "did not build"
            else:
                passed, by = run.unit(layer, 5 * unit_time[layer] + 10)
                if not passed:
                    outcome = "caught"
                elif (m["file"], m["text"], m["mutant"]) in equivalents:
                    outcome = "equivalent"
                elif args.units_only:
                    pass
                else:
                    ok, _ = run.compile([], timeout=max(left, 60))
                    suite_built = True
                    left = args.budget - (time.monotonic() - started)
                    if not ok:
                        passed, by = False, TIMED_OUT if ok is None else "the whole build"
                    else:
                        passed, by = run.suite(left, args.suite_exclude) if left > 0 \
                            else (False, TIMED_OUT)
                    if by == TIMED_OUT:
                        outcome, by = "not run", "the whole suite, cut short by the budget"
                    elif not passed:
                        outcome = "caught"
        finally:
            path.write_text(original)
            backup.unlink()
        tally[outcome] += 1
        if outcome == "not run":
            unfinished.append(m)
        where = f"{m['file']}:{m['line']}"
        print(f"[{index}/{len(mutants)}] {outcome:<13} {where}: {m['mutant']}"
              f"{'  by ' + by if by else ''}  ({time.monotonic() - t:.0f} s)", flush=True)
        if outcome == "survived":
            survivors.append(m)

    # The build folder is left built from the sources as they are.
    run.compile(targets if not suite_built else [])
    for m in survivors:
        print(f"\nSURVIVOR {m['file']}:{m['line']}: {m['mutant']}\n"
              f"  was: {m['text']}\n  now: {m['mutated'].strip()}\n"
              f"  settle it with a test that catches it, or, when no test can tell it apart, "
              f"with a line in {EQUIVALENTS.relative_to(ROOT)}:\n"
              f"  {m['file']} @@ {m['text']} @@ {m['mutant']} @@ WHY")
    print(f"\nmutants: {len(mutants)}, " + ", ".join(f"{k} {v}" for k, v in tally.items()) +
          f"; {time.monotonic() - started:.0f} s")
    for m in unfinished:
        print(f"not finished: {m['file']}:{m['line']}: {m['mutant']}: survived the unit tests; "
              "the whole suite did not end within the budget")
    return 1 if survivors else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit("mutants: interrupted; the mutated file was put back")
