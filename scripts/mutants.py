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
back, also on Ctrl-C or SIGTERM, in one step that a signal waits for; a copy kept in the build
folder, with the mutant's checksum, puts it back after a harder stop, when the file is still
that mutant (and says so, and leaves it, when it was edited since).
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
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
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


class runner:
    def __init__(self, build: Path, wrapper):
        self.build, self.wrapper = build, wrapper
        self.jobs = build_jobs()

    def compile(self, targets, timeout=900):
        """(built, ninja's last words); built is None when `timeout` ran out."""
        returncode, stdout = run_killed_on_timeout(
            ["nice", "ninja", "-C", str(self.build), f"-j{self.jobs}", *targets], timeout)
        if returncode is None:
            return None, TIMED_OUT
        return returncode == 0, stdout[-2000:]

    def run(self, command, timeout):
        """(passed, what failed); what failed is "timed out" when `timeout` ran out."""
        returncode, stdout = run_killed_on_timeout(self.wrapper + command, timeout)
        if returncode is None:
            return False, TIMED_OUT
        if returncode == 0:
            return True, ""
        failed = re.findall(r"\[  FAILED  \] (\S+)", stdout) or \
            re.findall(r"\d+ - (\S+) \(", stdout)
        failed = list(dict.fromkeys(failed))
        if len(failed) > 2:
            failed[2:] = [f"and {len(failed) - 2} more"]
        return False, " ".join(failed) or f"exit {returncode}"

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


# The folder of the kept originals, once main has one: a stop that comes before a restore has
# made signals wait leaves the mutant in the sources, and it is put back from there.
kept_originals = None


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
    global kept_originals
    keep = kept_originals = build / "mutants-originals"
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
        original = path.read_bytes()
        lines = original.decode().split("\n")
        lines[m["line"] - 1] = m["mutated"]
        mutated = "\n".join(lines).encode()
        backup = keep / m["file"]
        keep_original(backup, original, m, mutated)
        t = time.monotonic()
        try:
            write_atomically(path, mutated)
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
            put_back(path, backup, original)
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
        if kept_originals:
            restore_leftovers(kept_originals)
        sys.exit("mutants: interrupted; the mutated file was put back")
