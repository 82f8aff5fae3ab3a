"""scripts/coverage_check.py: an entry of the list of unreached branches names one line and
follows it when lines move; a branch reached by no test and not listed fails, and so does an
entry that no longer names a line with an unreached branch. A made-up source and report."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import coverage_check  # noqa: E402

FILE = "backend/validate_token/f.cpp"
SOURCE = [
    "int f(int a) {",
    "  if (a < 0) return -1;",
    "  if (a == 0) return 0;",
    "  if (a < 0) return -1;",
    "  return a;",
    "}",
]


def judge(entries_text, lines, source=SOURCE):
    """The unlisted lines' numbers and the stale entries' reasons."""
    entries = coverage_check.read_list(entries_text)
    unlisted, stale = coverage_check.judge({FILE: lines}, {FILE: source}, entries)
    return [u[1] for u in unlisted], [why for _, why in stale]


class matching(unittest.TestCase):
    def test_entries_against_a_report(self):
        # Line 2 and line 4 read the same; line 3 is fully reached.
        report = {2: (2, 1), 3: (2, 2), 4: (2, 1)}
        cases = [
            # (list, unlisted lines, stale reasons' beginnings)
            ("", [2, 4], []),
            (f"{FILE} @@ if (a < 0) return -1; #1 @@ why", [4], []),
            (f"{FILE} @@ if (a < 0) return -1; #2 @@ why", [2], []),
            (f"{FILE} @@ if (a < 0) return -1; #1 @@ why\n{FILE} @@ if (a < 0) return -1; #2 @@ why",
             [], []),
            # Text on two lines with no #N names neither.
            (f"{FILE} @@ if (a < 0) return -1; @@ why", [2, 4], ["2 lines read so"]),
            (f"{FILE} @@ if (a < 0) return -1; #3 @@ why", [2, 4], ["only 2 lines read so"]),
            (f"{FILE} @@ if (a > 9) return 9; @@ why", [2, 4], ["no line reads so"]),
            (f"{FILE} @@ if (a == 0) return 0; @@ why", [2, 4], ["line 3: all 2 branches"]),
            (f"{FILE} @@ return a; @@ why", [2, 4], ["line 5 has no branch"]),
            # A branch that timing decides may be reached by this run.
            (f"{FILE} @@ if (a == 0) return 0; @@ timing: why", [2, 4], []),
        ]
        for text, unlisted, stale in cases:
            with self.subTest(text):
                got_unlisted, got_stale = judge(text, report)
                self.assertEqual(got_unlisted, unlisted)
                self.assertEqual(len(got_stale), len(stale), got_stale)
                for got, want in zip(got_stale, stale):
                    self.assertTrue(got.startswith(want), got)

    def test_an_entry_follows_its_line_when_lines_move(self):
        moved = ["// a new first line"] + SOURCE
        unlisted, stale = judge(f"{FILE} @@ if (a < 0) return -1; #2 @@ why",
                                {3: (2, 2), 5: (2, 1)}, moved)
        self.assertEqual((unlisted, stale), ([], []))

    def test_a_malformed_entry_stops_the_check(self):
        with self.assertRaises(SystemExit):
            coverage_check.read_list(f"{FILE} @@ if (a < 0) return -1;")


if __name__ == "__main__":
    unittest.main()
