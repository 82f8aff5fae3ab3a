"""scripts/mutants.py: the mutated source is put back, whatever stops the run and wherever it
stops, without ever overwriting an edit made since; and a test that runs out of time is
killed with all that it started. A made-up source tree; nothing is built."""

import argparse
import contextlib
import io
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import mutants  # noqa: E402

ORIGINAL = b"int f(int a, int b) {\n  if (a == b) return 1;\n  return 0;\n}\n"
MUTANT = {"file": "backend/validate_token/f.cpp", "line": 2, "text": "if (a == b) return 1;",
          "mutant": "`==` -> `!=` #1", "mutated": "  if (a != b) return 1;"}
MUTATED = ORIGINAL.replace(b"==", b"!=")


class stopped(BaseException):
    """A stop that no handler sees, as SIGKILL or a power cut."""


def events_until(count: int, action):
    """A profile function that calls `action` at the count-th call or return it sees, once."""
    seen = [0]

    def profile(frame, event, arg):
        seen[0] += 1
        if seen[0] == count:
            action()
    return profile, seen


class restore_test(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        root = Path(self.folder.name)
        self.addCleanup(setattr, mutants, "ROOT", mutants.ROOT)
        mutants.ROOT = root
        self.source = root / MUTANT["file"]
        self.source.parent.mkdir(parents=True)
        self.keep = root / "build" / "mutants-originals"
        self.backup = self.keep / MUTANT["file"]

    def mutate(self):
        """The source as a run leaves it while a mutant is tested."""
        self.source.write_bytes(ORIGINAL)
        mutants.keep_original(self.backup, ORIGINAL, MUTANT, MUTATED)
        mutants.write_atomically(self.source, MUTATED)

    def restore_leftovers(self) -> str:
        with contextlib.redirect_stdout(io.StringIO()) as out:
            mutants.restore_leftovers(self.keep)
        self.assertEqual([p for p in self.keep.rglob("*") if p.is_file()], [])
        self.assertEqual(sorted(p.name for p in self.source.parent.iterdir()), ["f.cpp"])
        return out.getvalue()

    def test_the_next_run_puts_back_only_the_mutant(self):
        edited = MUTATED + b"// edited since\n"
        cases = [
            # the source after the stop (None: as the mutant left it), after the next run's
            # start, what the next run says
            (None, ORIGINAL, "put back backend/validate_token/f.cpp"),
            (edited, edited, "left backend/validate_token/f.cpp as it is: an earlier run, "
             "stopped hard, had mutated line 2 (`if (a == b) return 1;` -> "
             "`if (a != b) return 1;`), and the file has changed since"),
            (ORIGINAL, ORIGINAL, ""),  # stopped after putting it back
            ("no record", MUTATED, "left backend/validate_token/f.cpp as it is: an earlier "
             "run, stopped hard, kept no record of its mutant"),
        ]
        for after_stop, expected, said in cases:
            with self.subTest(after_stop=after_stop):
                self.mutate()
                if after_stop == "no record":  # an original kept by an older mutants.py
                    self.backup.with_name(self.backup.name + mutants.RECORD).unlink()
                    after_stop = None
                if after_stop is not None:
                    self.source.write_bytes(after_stop)
                said_now = self.restore_leftovers()
                self.assertIn(said, said_now)
                if not said:
                    self.assertEqual(said_now, "")
                self.assertEqual(self.source.read_bytes(), expected)

    def test_a_kill_at_every_step_of_the_restore(self):
        self.mutate()
        profile, seen = events_until(0, None)
        sys.setprofile(profile)
        try:
            mutants.put_back(self.source, self.backup, ORIGINAL)
        finally:
            sys.setprofile(None)
        steps = seen[0]
        self.assertEqual(self.source.read_bytes(), ORIGINAL)
        for step in range(1, steps + 1):
            with self.subTest(step=step, of=steps):
                self.mutate()

                def kill():
                    raise stopped
                sys.setprofile(events_until(step, kill)[0])
                try:
                    try:
                        mutants.put_back(self.source, self.backup, ORIGINAL)
                    finally:
                        sys.setprofile(None)
                except stopped:
                    pass
                # The stop may have come before the mask was restored: a dead process has
                # none, this one goes on.
                signal.pthread_sigmask(signal.SIG_SETMASK, set())
                self.assertIn(self.source.read_bytes(), (ORIGINAL, MUTATED))
                self.restore_leftovers()
                self.assertEqual(self.source.read_bytes(), ORIGINAL)

    def test_a_sigterm_at_every_step_of_the_restore_waits_for_it(self):
        self.addCleanup(signal.signal, signal.SIGTERM,
                        signal.signal(signal.SIGTERM, mutants.interrupted))
        step = 0
        while True:
            step += 1
            self.mutate()
            writing = []

            def terminate():
                writing.append(mutants.temporary_beside(self.source).exists())
                os.kill(os.getpid(), signal.SIGTERM)
            sys.setprofile(events_until(step, terminate)[0])
            try:
                try:
                    mutants.put_back(self.source, self.backup, ORIGINAL)
                finally:
                    sys.setprofile(None)
            except KeyboardInterrupt:
                pass
            if not writing:
                break  # past the last step
            with self.subTest(step=step):
                self.assertEqual(signal.pthread_sigmask(signal.SIG_BLOCK, []), set())
                if writing[0]:
                    self.assertEqual(self.source.read_bytes(), ORIGINAL, "stopped halfway")
                    self.assertFalse(self.backup.exists())
                self.assertIn(self.source.read_bytes(), (ORIGINAL, MUTATED))
                self.restore_leftovers()
                self.assertEqual(self.source.read_bytes(), ORIGINAL)


def mutants_of(line: str, previous: str = ";", enums=({}, {})):
    """{mutated line: description} of one line of code."""
    code, _ = mutants.masked(line, False)
    return {mutated: description
            for description, mutated in mutants.line_mutants(line, code, previous, enums)}


class catalogue_test(unittest.TestCase):
    """What each kind makes, and what it must leave alone."""

    def test_each_kind_makes_its_mutants(self):
        enums = mutants.enum_constants(
            "enum class step { receive, hold, close };\nenum op : int { op_none, op_send };")
        cases = [
            # line, the mutants it must give (mutated lines)
            ("  ++c->in_flight;", ["  ;"]),
            ("  c->closed = true;", ["  ;", "  c->closed = false;"]),
            ("  limit.rlim_cur = limit.rlim_max;",
             ["  ;", "  limit.rlim_max = limit.rlim_cur;"]),
            ("  total += n;", ["  ;", "  total -= n;"]),
            ("      break;", ["      ;"]),
            ("    return;", ["    ;"]),
            ("  if (!ec) push(x);", ["  if (ec) push(x);", "  if (true) push(x);",
                                     "  if (false) push(x);"]),
            ("  if (ready(s)) push(x);", ["  if (!(ready(s))) push(x);"]),
            ("  x = a * b + c % d;", ["  x = a / b + c % d;", "  x = a * b - c % d;",
                                      "  x = a * b + c * d;"]),
            ("  while (n < limit) {", ["  while (false) {", "  while (!(n < limit)) {"]),
            ("  } while (more(s));", ["  } while (false);"]),
            ("  for (int i = 0; i < n; ++i) {", ["  for (int i = 0; false; ++i) {"]),
            ("  int k = ready(s) ? 1 : 2;",
             ["  int k = true ? 1 : 2;", "  int k = false ? 1 : 2;"]),
            ("  f(a, s.open ? x : y);", ["  f(a, true ? x : y);"]),
            ("  return a && b.c(d);", ["  return true;", "  return false;"]),
            ("  constexpr long cap = 1'000'000L;", ["  constexpr long cap = 1000001L;",
                                                  "  constexpr long cap = 999999L;"]),
            ("  unsigned n = 0x1fu + 1u;",
             ["  unsigned n = 0x20u + 1u;", "  unsigned n = 0x1fu + 2u;",
              "  unsigned n = 0x1fu + 0u;"]),
            ('  send("HTTP/1.1", \'a\');', ['  send("", \'a\');', '  send("HTTP/1.1", \'b\');']),
            ('  s = "";', ['  s = "x";']),
            ("  return step::receive;", ["  return step::hold;"]),
            ("  return s.done ? step::close : step::hold;", [
                "  return s.done ? step::receive : step::hold;",
                "  return s.done ? step::close : step::close;"]),
            ("  submit(c, op_send);", ["  submit(c, op_none);"]),
        ]
        for line, wanted in cases:
            with self.subTest(line=line):
                made = mutants_of(line, enums=enums)
                self.assertEqual([w for w in wanted if w not in made], [], made)

    def test_what_no_kind_touches(self):
        cases = [
            # line, what every mutant of it keeps (one of them; None: the line has none), a
            # mutant it must not give
            ('#include "a/b.h"', None, None),
            ("  // x = y; if (!a) return 1 + 2;", None, None),
            ("  int n = 0;", ["int n"], "  ;"),  # a declaration is not dropped
            ("  auto [a, b] = pair();", None, None),
            ("  std::vector<std::array<int, 4>> v;", ["std::vector<std::array<int, "], None),
            ('  log("a + b == !c; x = 1");', ['"a + b == !c; x = 1"', '""'], None),
            ("  p->next = *q;", ["p->next = *q", "*q = p->next"], None),
            ("  t = sizeof(int*) - 1;", ["sizeof(int*)"], None),
            ("  if (a != b) return;", ["a != b", "a == b", "true", "false"],
             "  if (a = b) return;"),
            ("  out = u8'x' + R\"(a+b)\";", ["u8'x' ", "R\"(a+b)\""], None),
            ("  id = int8_t(1);", ["int8_t("], None),
            ("  x = 1.5 * y;", ["1.5"], None),
            ("  state = IDLE;", ["state = IDLE"], "  IDLE = state;"),
        ]
        for line, kept, never in cases:
            with self.subTest(line=line):
                made = mutants_of(line)
                if kept is None:
                    self.assertEqual(made, {})
                for mutated, description in made.items():
                    if description not in ("statement dropped", "call dropped"):
                        self.assertTrue(any(k in mutated for k in kept), (description, mutated))
                self.assertNotIn(never, made)

    def test_a_statement_is_dropped_only_where_one_starts(self):
        # The end of a call written over two lines is not a statement of its own.
        self.assertNotIn("      ;", mutants_of("      b = c;", previous="  call(a,"))
        self.assertIn("      ;", mutants_of("      b = c;", previous="  if (x) {"))

    def test_a_file_comments_enums_and_their_bodies(self):
        with tempfile.TemporaryDirectory() as folder:
            self.addCleanup(setattr, mutants, "ROOT", mutants.ROOT)
            self.addCleanup(setattr, mutants, "_enums", None)
            mutants.ROOT, mutants._enums = Path(folder), None
            source = Path(folder, mutants.SOURCES, "f.cpp")
            source.parent.mkdir(parents=True)
            source.write_text("enum class colour {\n  red = 1,\n  green,\n};\n"
                              "/* a comment: x = 1;\n   y = 2; */\n"
                              "colour f() { return colour::red; }\n")
            made = [(m["line"], m["mutated"]) for m in
                    mutants.file_mutants(f"{mutants.SOURCES}f.cpp", None)]
        self.assertEqual(made, [(7, "colour f() { return colour::green; }")])


class judging_test(unittest.TestCase):
    """What a run picks, in which order, and what each mutant's steps make of it."""

    def test_the_order_goes_round_the_files_and_their_lines(self):
        made = [{"file": f, "line": n, "text": f"line {n}", "mutant": k}
                for f in ("a.cpp", "b.cpp", "c.h") for n in range(1, 30) for k in ("x", "y")]
        first = mutants.spread_order(made)[:9]
        self.assertEqual([m["file"] for m in first], ["a.cpp", "b.cpp", "c.h"] * 3)
        self.assertEqual(len({(m["file"], m["line"]) for m in first}), 9, "a line twice")
        self.assertNotEqual(sorted(m["line"] for m in first[::3]), [1, 2, 3], "in line order")
        # Lines moved by an edit elsewhere in the file keep their place in the order.
        moved = [dict(m, line=m["line"] + 5) for m in made]
        self.assertEqual([(m["file"], m["text"], m["mutant"]) for m in
                          mutants.spread_order(moved)],
                         [(m["file"], m["text"], m["mutant"]) for m in mutants.spread_order(made)])

    def test_verdicts(self):
        cases = [
            # built, unit stage, second stage, equivalent entry -> outcome
            ((None, None, None, False), "not finished"),
            ((False, None, None, True), "did not build"),
            ((True, False, "skipped", False), "caught"),
            ((True, None, "skipped", True), "not finished"),
            ((True, True, "skipped", True), "equivalent"),
            ((True, True, False, False), "caught"),
            ((True, True, None, False), "not finished"),
            ((True, True, True, False), "survived"),
            ((True, True, "skipped", False), "survived"),
        ]
        for steps, outcome in cases:
            with self.subTest(steps=steps):
                self.assertEqual(mutants.verdict(*steps), outcome)

    def test_a_survivor_or_an_unfinished_mutant_fails_the_run(self):
        m = {"file": "f.cpp", "line": 2, "text": "x = y;", "mutant": "statement dropped",
             "mutated": ";"}
        # (outcomes, how many the budget left out) -> exit status
        for outcomes, skipped, status in (([], 0, 0),
                                          (["caught", "equivalent", "did not build"], 3, 0),
                                          (["caught", "not finished"], 0, 1),
                                          (["survived"], 0, 1), ([], 2, 1)):
            with self.subTest(outcomes=outcomes, skipped=skipped), \
                    contextlib.redirect_stdout(io.StringIO()) as out:
                results = [(m, o, "") for o in outcomes]
                self.assertEqual(mutants.report(results, skipped, {}, time.monotonic()), status)
            if "not finished" in outcomes:
                self.assertIn("NOT FINISHED f.cpp:2", out.getvalue())

    def test_the_budget_is_kept_by_starting_fewer(self):
        class fake_build:
            costs = {}

            def __init__(self, seconds):
                self.seconds, self.folder = seconds, Path(str(seconds["other"]))

            def stages(self, path, exclude):
                return [(1, "unit")], [(2, "other")]

            def estimate(self, tests):
                return self.seconds[tests[0][1]] if tests else 0.0

        cheap, dear = fake_build({"unit": 5, "other": 10}), fake_build({"unit": 5, "other": 500})
        made = [{"file": f, "line": n, "text": "", "mutant": "m"}
                for n in range(3) for f in ("cheap.cpp", "dear.cpp")]
        builds = {"cheap.cpp": cheap, "dear.cpp": dear}
        judged = []

        def judge(m, build, stages, equivalent, deadline, spent):
            judged.append(m["file"])
            return "caught", ""
        self.addCleanup(setattr, mutants, "judge", mutants.judge)
        mutants.judge = judge
        args = argparse.Namespace(suite_exclude="")
        with contextlib.redirect_stdout(io.StringIO()):
            results, skipped = mutants.run_mutants(made, builds, args, {},
                                                   time.monotonic() + 250)
        # 60 s for each of the three builds of a first mutant is assumed; the dear file's
        # second stage would not fit.
        self.assertEqual(judged, ["cheap.cpp"] * 3)
        self.assertEqual((len(results), skipped), (3, 3))

    def test_the_quick_unit_tests_go_first_and_the_reserve_holds_a_hang(self):
        class fake_build:
            costs = {"a": 0.2, "b": 0.5, "slow": 20.0}

            def estimate(self, tests):
                return sum(self.costs.get(name, 30.0) for _, name in tests)

        build = fake_build()
        units = [(1, "slow"), (2, "a"), (3, "untimed"), (4, "b")]
        waves = mutants.unit_waves(build, units)
        # The quick ones first, with a limit their own times give; an untimed one goes last.
        self.assertEqual(waves, [([(2, "a"), (4, "b")], 12.5),
                                 ([(1, "slow"), (3, "untimed")], 110.0)])
        # A hang in the second wave (0.7 s of the first, then its 110 s limit) outweighs a
        # pass of every stage (0.7 + 50 + 40).
        self.assertAlmostEqual(mutants.reserve(build, waves + [([(5, "x")], None)]), 110.7)
        self.assertAlmostEqual(mutants.reserve(build, waves[:1] + [([(5, "x")], None)]), 30.7)

    def test_a_build_meets_only_the_tests_its_preset_runs(self):
        cases = [
            # preset, test name, labels -> meant for that build
            ("test", "e2e_loop_choice", ["e2e"], True),
            ("asan-asio", "loops/server_test.a/epoll", [], True),
            ("asan-asio", "fault_drain", ["drain"], True),
            ("asan-asio", "fault_drain_without_io_uring", ["drain"], False),
            ("asan-asio", "e2e_loop_choice", ["e2e"], False),
            ("arm64", "dump", ["dump"], False),
            ("arm64", "json_reader.exactly_one_value", [], True),
        ]
        for preset, name, labels, meant in cases:
            with self.subTest(preset=preset, name=name):
                self.assertEqual(mutants.preset_filter(preset)(name, labels), meant)

    def test_each_stage_builds_its_own_programs_and_the_file_goes_back(self):
        class fake_build:
            def __init__(self, folder, compiled, passes):
                self.folder, self.compiled, self.passes, self.ran = folder, compiled, passes, []
                self.timeouts = []

            def programs_of(self, tests, path):
                return [f"program of {name}" for _, name in tests]

            def compile(self, targets, timeout):
                return self.compiled, "a.cpp:2:3: error: expected ';' before 'return'\n"

            def estimate(self, tests):
                return 1.0

            def run(self, tests, timeout, limit=None):
                self.ran.append(tests[0][1])
                self.timeouts.append(timeout)
                return self.passes.pop(0), "t"
        stages = [([(1, "unit")], 10), ([(2, "e2e")], None)]
        cases = [
            # built, what the stages pass -> outcome, the stages run
            (True, [False], "caught", ["unit"]),
            # a unit test still running at the wave's limit hangs, though CTest would wait on
            (True, [None], "caught", ["unit"]),
            (True, [True, False], "caught", ["unit", "e2e"]),
            (True, [True, None], "not finished", ["unit", "e2e"]),
            (True, [True, True], "survived", ["unit", "e2e"]),
            (False, [], "did not build", []),
        ]
        with tempfile.TemporaryDirectory() as folder:
            self.addCleanup(setattr, mutants, "ROOT", mutants.ROOT)
            mutants.ROOT = Path(folder)
            source = Path(folder, MUTANT["file"])
            source.parent.mkdir(parents=True)
            for compiled, passes, outcome, ran in cases:
                with self.subTest(compiled=compiled, passes=passes):
                    source.write_bytes(ORIGINAL)
                    build = fake_build(Path(folder, "build"), compiled, list(passes))
                    got, by = mutants.judge(MUTANT, build, stages, False, time.monotonic() + 60,
                                            [])
                    self.assertEqual((got, build.ran), (outcome, ran))
                    if ran:  # the unit wave is held to its limit, the rest to the deadline
                        self.assertEqual(build.timeouts[0], 10)
                        self.assertGreater(min(build.timeouts[1:], default=60), 50)
                    if passes == [None]:
                        self.assertEqual(by, "a test that ran past 10 s")
                    if not compiled:
                        self.assertIn("error: expected ';'", by)
                    self.assertEqual(source.read_bytes(), ORIGINAL)

    def test_a_survivor_meets_the_unit_tests_again_sanitized(self):
        class fake_build:
            def __init__(self, name, compiles=True, clean=True):
                self.folder, self.can, self.clean = mutants.ROOT / "build" / name, compiles, clean
                self.costs = {}

            def compiles(self, path):
                return self.can

            def run(self, tests, timeout, limit, unmutated):  # the unmutated run, for times
                return self.clean, "unit"

            def read_costs(self):
                return {"unit": 1.0}

            def stages(self, path, exclude):
                return [(1, "unit")], [(2, "e2e")]

            def estimate(self, tests):
                return 1.0

        seen = []

        def judge(m, build, stages, equivalent, deadline, spent):
            seen.append((build.folder.name, [name for stage, _ in stages for _, name in stage]))
            return ("survived", "") if build.folder.name == "test" and m["line"] == 1 else \
                ("caught", "unit")
        self.addCleanup(setattr, mutants, "judge", mutants.judge)
        mutants.judge = judge
        args = argparse.Namespace(suite_exclude="")
        m = {"file": "f.cpp", "line": 1, "text": "", "mutant": "m"}
        caught = dict(m, line=2)  # in the test build, after the survivor
        for sanitized, outcome, by in ((fake_build("asan"), "caught", "unit (in build/asan)"),
                                       (fake_build("asan", False), "survived", ""),
                                       # Failing there unmutated, it would catch anything.
                                       (fake_build("asan", clean=False), "survived", ""),
                                       (None, "survived", "")):
            with self.subTest(sanitized=sanitized and sanitized.can), \
                    contextlib.redirect_stdout(io.StringIO()):
                seen.clear()
                results, _ = mutants.run_mutants([m, caught], {"f.cpp": fake_build("test")},
                                                 args, {}, time.monotonic() + 400,
                                                 lambda _: sanitized)
                self.assertEqual(results, [(m, outcome, by), (caught, "caught", "unit")])
                if outcome == "caught":  # the sanitized run once every mutant has a verdict
                    self.assertEqual(seen, [("test", ["unit", "e2e"])] * 2 + [("asan", ["unit"])])

    def test_the_first_compiler_message_says_why(self):
        log = ("[1/3] Building CXX object a.o\nFAILED: a.o\n/usr/bin/c++ -Werror -c /x/y/a.cpp\n"
               "/x/y/backend/a.cpp: In function 'int f()':\n"
               "/x/y/backend/a.cpp:3:7: error: unused variable 'n' [-Werror=unused-variable]\n"
               "/x/y/backend/a.cpp:9:1: error: expected ';'\nninja: build stopped\n")
        self.assertEqual(mutants.first_compiler_message(log),
                         "a.cpp:3:7: error: unused variable 'n' [-Werror=unused-variable]")


class equivalents_test(unittest.TestCase):
    def test_the_projects_entries_each_name_one_line(self):
        # Run with the tests, so an edit that moves or removes a listed line is told at once,
        # not at the end of CI's mutant step.
        self.assertEqual(mutants.check_equivalents(mutants.read_equivalents()), [])

    def test_an_entry_names_exactly_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            self.addCleanup(setattr, mutants, "ROOT", mutants.ROOT)
            mutants.ROOT = Path(folder)
            source = Path(folder, mutants.SOURCES, "f.cpp")
            source.parent.mkdir(parents=True)
            source.write_text("int f(int error) {\n  if (error) return error;\n  g();\n"
                              "  if (error) return error;\n  return 0;\n}\n")
            path = f"{mutants.SOURCES}f.cpp"
            cases = [
                # (line before, line, mutant) -> the problem said, or None
                ((None, "if (error) return error;", "condition -> `true`"), "matches 2 lines"),
                (("g();", "if (error) return error;", "condition -> `true`"), None),
                (("g();", "if (error) return 0;", "condition -> `true`"), "matches 0 lines"),
                (("g();", "if (error) return error;", "`==` -> `!=` #1"), "no such mutant"),
            ]
            for (before, text, mutant), said in cases:
                with self.subTest(before=before, text=text, mutant=mutant):
                    entries = {(path, text, mutant): [(before, "why")]}
                    problems = mutants.check_equivalents(entries)
                    if said is None:
                        self.assertEqual(problems, [])
                        line_4 = [m for m in mutants.file_mutants(path, {2, 4})
                                  if m["mutant"] == mutant]
                        self.assertEqual([mutants.is_equivalent(entries, m) for m in line_4],
                                         [False, True])
                    else:
                        self.assertEqual(len(problems), 1)
                        self.assertIn(said, problems[0])


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class timeout_test(unittest.TestCase):
    def test_a_test_cut_short_is_killed_with_all_it_started(self):
        for cut_by in ("timeout", "SIGTERM"):
            with self.subTest(cut_by=cut_by), tempfile.TemporaryDirectory() as folder:
                self.addCleanup(signal.signal, signal.SIGTERM,
                                signal.signal(signal.SIGTERM, mutants.interrupted))
                # One child in the test's process group, one in a session of its own (as the
                # end-to-end harness starts the service).
                script = ('sleep 60 & echo $! > "$1/group"; setsid sleep 60 & '
                          'echo $! > "$1/session"; wait')
                command = ["sh", "-c", script, "sh", folder]
                if cut_by == "timeout":
                    self.assertEqual(mutants.run_killed_on_timeout(command, 1.5), (None, ""))
                else:
                    timer = threading.Timer(1.5, os.kill, (os.getpid(), signal.SIGTERM))
                    timer.start()
                    with self.assertRaises(KeyboardInterrupt):
                        mutants.run_killed_on_timeout(command, 60)
                pids = {name: int(Path(folder, name).read_text())
                        for name in ("group", "session")}
                for pid in pids.values():
                    self.addCleanup(lambda p=pid: alive(p) and os.kill(p, signal.SIGKILL))
                deadline = time.monotonic() + 5
                while any(map(alive, pids.values())) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual([name for name, pid in pids.items() if alive(pid)], [],
                                 "still running after the run was cut short")


if __name__ == "__main__":
    unittest.main()
