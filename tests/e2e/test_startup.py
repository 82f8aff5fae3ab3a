"""Start-up: fetching the key from the key service, refusing to start without it, and a
listener that cannot open port 8080."""

import os
import re
import signal
import socket
import subprocess
import unittest

from harness import (KEY_HOST, KEY_PORT, KEY_URL, LAUNCHER, SERVICE_PORT, START_TIMEOUT,
                     STRICT_CONSOLE, key_answer, key_service, mint, port_open, request, service)

# Distinctive bytes: if any of them reach the console, the key (or a would-be key) leaked.
SECRET = b"e2e-secret-3f9c1d7a5b"


class startup_failure_test(unittest.TestCase):
    """The service prints one line on stdout, exits 0 and never listens."""

    def test_key_service_failures(self):
        prefix = f'Get "{KEY_URL}": '
        any_cause = re.compile(r"\A" + re.escape(prefix) + r"[^\n]+\n\Z")
        cases = [
            # name, key service answer (None: nothing listens), stdout (text or pattern),
            # requests the key service must have seen
            ("key service down", None, any_cause, 0),
            ("404 with a body", key_answer(status=404, body=SECRET),
             prefix + "unexpected status 404 Not Found\n", 1),
            ("500 with a body", key_answer(status=500, body=SECRET),
             prefix + "unexpected status 500 Internal Server Error\n", 1),
            # Only 200 carries the key: another success status is no key, not an empty one.
            ("204 without a body", key_answer(status=204),
             prefix + "unexpected status 204 No Content\n", 1),
            # A status with no reason phrase of its own is named by its number alone.
            ("599 with a body", key_answer(status=599, body=SECRET),
             prefix + "unexpected status 599\n", 1),
            ("body cut short", key_answer(body=SECRET, declared_length=len(SECRET) + 100),
             any_cause, 1),
            # The line may name the hop that failed rather than the first address.
            ("11 redirects", key_answer(body=SECRET, redirects=11),
             re.compile(r'\AGet "http://localhost:5167/[^"\n]*": [^\n]+\n\Z'), 11),
        ]
        for name, script, expected, hits in cases:
            with self.subTest(name):
                if script is None:
                    self.assertFalse(port_open(KEY_HOST, KEY_PORT), "a key service is running")
                keys = key_service(script) if script else None
                try:
                    run = service().wait_exit()
                finally:
                    if keys:
                        keys.stop()
                self.assertEqual(run.status, 0)
                self.assertFalse(run.port_opened, f"port {SERVICE_PORT} was opened")
                out = run.stdout.decode("utf-8", "replace")
                if isinstance(expected, str):
                    self.assertEqual(out, expected)
                else:
                    self.assertRegex(out, expected)
                self.assertEqual(len(script.hits) if script else 0, hits)
                if STRICT_CONSOLE:
                    self.assertEqual(run.stderr, b"")
                self.assertNotIn(SECRET[:8], run.stdout + run.stderr)

    def test_port_taken(self):
        keys = key_service(key_answer(body=SECRET))
        blocker = socket.socket()
        try:
            blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            blocker.bind((KEY_HOST, SERVICE_PORT))
            blocker.listen()
            run = service(port_must_be_free=False).wait_exit()
        finally:
            blocker.close()
            keys.stop()
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stdout, b"")
        self.assertNotEqual(run.stderr, b"")
        self.assertNotIn(SECRET[:8], run.stdout + run.stderr)
        if STRICT_CONSOLE:
            self.assertFalse(run.stderr.endswith(b"\n"), run.stderr)
            self.assertIn(b"8080", run.stderr)


def run_with_closed_console() -> int:
    """Runs the binary with standard output and standard error each a pipe whose reading end
    is already closed, as under a supervisor or shell pipeline that went away; its exit
    status (negative: the signal that ended it)."""
    out_read, out_write = os.pipe()
    err_read, err_write = os.pipe()
    os.close(out_read)
    os.close(err_read)
    try:
        # Popen gives the child the default action for SIGPIPE, as a shell would.
        proc = subprocess.Popen(LAUNCHER + [os.environ["VT_BINARY"]], stdin=subprocess.DEVNULL,
                                stdout=out_write, stderr=err_write, start_new_session=True)
    finally:
        os.close(out_write)
        os.close(err_write)
    try:
        return proc.wait(timeout=START_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        raise AssertionError(f"service still running after {START_TIMEOUT} s") from None


@unittest.skipIf(LAUNCHER, "SIGPIPE is a POSIX signal; a launcher stands between the pipe and "
                 "the binary")
class closed_console_test(unittest.TestCase):
    """A failed start writes to a console nobody reads any more: the write fails, and the
    process still ends as after any failed start, with status 0."""

    def test_failed_start_with_a_closed_console(self):
        cases = [
            # name, key service answer, port 8080 taken (the failure goes to standard error)
            ("key service answers 404", key_answer(status=404, body=SECRET), False),
            ("port 8080 taken", key_answer(body=SECRET), True),
        ]
        for name, script, port_taken in cases:
            with self.subTest(name):
                keys = key_service(script)
                blocker = socket.socket()
                try:
                    if port_taken:
                        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                        blocker.bind((KEY_HOST, SERVICE_PORT))
                        blocker.listen()
                    status = run_with_closed_console()
                finally:
                    blocker.close()
                    keys.stop()
                self.assertEqual(status, 0)
                self.assertEqual(len(script.hits), 1)


class startup_success_test(unittest.TestCase):
    """The key is the answer body byte for byte, however it was framed or reached."""

    def test_key_answers(self):
        plain = b"plain-key-0123456789"
        cases = [
            # name, key service answer, the key the service must have loaded
            ("empty key", key_answer(body=b""), b""),
            ("trailing line break", key_answer(body=plain + b"\n"), plain + b"\n"),
            ("chunked answer", key_answer(body=plain * 3, chunked=True), plain * 3),
            ("10 redirects", key_answer(body=plain, redirects=10), plain),
        ]
        for name, script, key in cases:
            with self.subTest(name):
                keys = key_service(script)
                run = None
                try:
                    run = service()
                    run.wait_healthy()
                    good = request("POST", "/validate_token", f'{{"token":"{mint(key)}"}}')
                    self.assertEqual((good.status, good.body), (200, b"alice"))
                    if key != key.rstrip(b"\n"):
                        stripped = mint(key.rstrip(b"\n"))
                        bad = request("POST", "/validate_token", f'{{"token":"{stripped}"}}')
                        self.assertEqual((bad.status, bad.body),
                                         (401, b"Token invalidsignature is invalid"))
                finally:
                    out, err = run.kill() if run else (b"", b"")
                    keys.stop()
                if STRICT_CONSOLE:
                    self.assertEqual((out, err), (b"", b""))
                if key:
                    self.assertNotIn(key.strip(), out + err)
                self.assertEqual(len(script.hits), script.redirects + 1)


if __name__ == "__main__":
    unittest.main()
