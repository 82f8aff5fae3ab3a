"""tests/support/isolated.py: a command runs in a network namespace of its own, with its
loopback up, as root or as another user (in a user namespace), sees a folder laid over another
with --overlay, and with --strict never runs outside one. --alone: runs that hold the "alone"
lock follow one another, and no run goes on without it. A lock file of the test's own stands for
the machine-wide one."""

import os
import shutil
import socket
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


# Binds the port this test holds outside, on loopback, and connects to it: only in a namespace
# of its own, with the loopback up. (A port of the test's own stands for the service's.)
SERVE = ("import socket, sys; port = int(sys.argv[1]); s = socket.socket(); "
         "s.bind(('127.0.0.1', port)); s.listen(); "
         "socket.create_connection(('127.0.0.1', port), timeout=5); print('served')")


def isolated(*args: str, env: dict | None = None, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(ISOLATED), *args], capture_output=True, text=True,
                          timeout=30, env=env, **kw)


class namespace_test(unittest.TestCase):
    def setUp(self):
        self.outside = socket.socket()
        self.outside.bind(("127.0.0.1", 0))
        self.outside.listen()
        self.addCleanup(self.outside.close)
        self.port = str(self.outside.getsockname()[1])
        if subprocess.run([sys.executable, str(ISOLATED), "--probe"]).returncode != 0:
            self.skipTest("no network namespace can be made here")

    def test_a_port_taken_outside_is_free_inside(self):
        for options in ([], ["--strict"]):
            with self.subTest(options=options):
                run = isolated(*options, sys.executable, "-c", SERVE, self.port)
                self.assertEqual((run.returncode, run.stdout), (0, "served\n"), run.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to run as another user")
    def test_as_another_user(self):
        # The user namespace grants the network namespace to a user without the privilege.
        # Debian's Python: this one may live where that user cannot read.
        python = "/usr/bin/python3"
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)
            shutil.copy(ISOLATED, folder)
            run = subprocess.run(
                ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                 python, os.path.join(folder, "isolated.py"), "--strict", python, "-c",
                 "import os; print(os.getuid()); " + SERVE, self.port],
                capture_output=True, text=True, timeout=30, cwd="/")
        self.assertEqual((run.returncode, run.stdout), (0, "65534\nserved\n"), run.stderr)

    def test_overlay(self):
        with tempfile.TemporaryDirectory() as folder:
            lower, target = Path(folder, "lower"), Path(folder, "target")
            lower.mkdir()
            target.mkdir()
            (lower / "added").write_text("from lower")
            (target / "kept").write_text("from target")
            run = isolated("--overlay", f"{target}={lower}", "sh", "-c",
                           f"cat '{target}/added' '{target}/kept'")
            self.assertEqual((run.returncode, run.stdout), (0, "from lowerfrom target"),
                             run.stderr)
            self.assertEqual(sorted(os.listdir(target)), ["kept"], "the overlay showed outside")


class no_namespace_test(unittest.TestCase):
    """Where none can be made (VT_NO_NETNS): the command runs as it is, unless --strict."""

    def test_strict_refuses_to_run(self):
        env = dict(os.environ, VT_NO_NETNS="1")
        with tempfile.TemporaryDirectory() as folder:
            ran = os.path.join(folder, "ran")
            for options, runs in (([], True), (["--strict"], False),
                                  (["--overlay", f"{folder}={folder}"], False)):
                with self.subTest(options=options):
                    run = isolated(*options, "touch", ran, env=env)
                    self.assertEqual(run.returncode == 0, runs, run.stderr)
                    self.assertEqual(os.path.exists(ran), runs)
                    if not runs:
                        self.assertIn("no namespace can be made here", run.stderr)
                    if os.path.exists(ran):
                        os.remove(ran)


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
