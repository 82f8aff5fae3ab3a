"""tests/support/isolated.py --alone: runs that hold the "alone" lock follow one another, and no
run goes on without it. A lock file of the test's own stands for the machine-wide one."""

import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ISOLATED = Path(__file__).resolve().parents[1] / "support" / "isolated.py"
# Notes when it starts and ends, a moment apart.
STAY = ("import sys, time; print(time.time()); sys.stdout.flush(); time.sleep(0.4); "
        "print(time.time())")


def alone(lock: str, *command: str) -> subprocess.Popen:
    env = dict(os.environ, VT_NO_NETNS="1", VT_ALONE_LOCK=lock)
    return subprocess.Popen([sys.executable, str(ISOLATED), "--alone", *command], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class alone_test(unittest.TestCase):
    def test_runs_started_together_follow_one_another(self):
        with tempfile.TemporaryDirectory() as folder:
            lock = os.path.join(folder, "alone.lock")
            runs = [alone(lock, sys.executable, "-c", STAY) for _ in range(2)]
            spans = []
            for run in runs:
                out, err = run.communicate(timeout=30)
                self.assertEqual(run.returncode, 0, err)
                spans.append([float(t) for t in out.split()[-2:]])
        (first_start, first_end), (second_start, second_end) = sorted(spans)
        self.assertLessEqual(first_end, second_start,
                             f"the two runs overlapped: {sorted(spans)}")

    @unittest.skipUnless(os.geteuid() == 0 and
                         Path("/proc/sys/fs/protected_regular").read_text().strip() != "0",
                         "needs root, to make another user's lock file, and fs.protected_regular")
    def test_another_users_lock_in_a_sticky_folder(self):
        # There an open with O_CREAT of a file that is neither the opener's nor the folder
        # owner's fails, though its mode lets everyone read it.
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o1777)
            lock = os.path.join(folder, "alone.lock")
            Path(lock).touch(0o444)
            os.chown(lock, 65534, 65534)
            run = alone(lock, sys.executable, "-c", STAY)
            _, err = run.communicate(timeout=30)
            self.assertEqual(run.returncode, 0, err)

    def test_no_run_without_the_lock(self):
        with tempfile.TemporaryDirectory() as folder:
            ran = os.path.join(folder, "ran")
            run = alone(os.path.join(folder, "missing", "alone.lock"), "touch", ran)
            _, err = run.communicate(timeout=30)
            self.assertNotEqual(run.returncode, 0, "ran without the lock")
            self.assertFalse(os.path.exists(ran), "ran without the lock")
            self.assertIn("alone.lock", err)


if __name__ == "__main__":
    unittest.main()
