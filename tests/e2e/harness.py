"""Shared pieces of the end-to-end tests: a scripted key service on 127.0.0.1:5167, a runner
for the real binary, and small HTTP helpers that only talk to loopback. Every answer that
request() and raw_exchange() read is held to docs/openapi.yaml (contract.py), so a test fails
on an answer the description does not allow, whatever the test itself checks.

The binary comes from VT_BINARY; VT_LAUNCHER is an optional command prefix (for example
"wine"). Under a launcher the tests check outcomes, not the operating system's wording.
"""

import http.client
import http.server
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import mint_token  # noqa: E402  (the same signing code developers use)

import contract  # noqa: E402

SERVICE_HOST, SERVICE_PORT = "127.0.0.1", 8080
KEY_HOST, KEY_PORT = "127.0.0.1", 5167
KEY_PATH = "/vandrelle/external_key"
KEY_URL = f"http://localhost:{KEY_PORT}{KEY_PATH}"
LAUNCHER = shlex.split(os.environ.get("VT_LAUNCHER", ""))
STRICT_CONSOLE = not LAUNCHER  # a launcher may write its own noise to the console
START_TIMEOUT = 60.0 if LAUNCHER else 10.0  # a launcher such as wine starts slowly
# How long a test waits for 8080 or 5167 while something else holds it. In a network namespace
# of its own (tests/support/isolated.py) that is only the test's own service still ending;
# where none can be made the tests share the machine's ports, and another checkout's fault
# run may hold them for minutes.
PORT_WAIT = 300.0


def mint(key: bytes, user="alice", alg="HS256", **claims) -> str:
    """A token for `user` signed with `key`; exp one minute ahead unless given."""
    claims.setdefault("exp", int(time.time()) + 60)
    if user is not None:
        claims["user"] = user
    return mint_token.mint(key, claims, alg)


# ---------------------------------------------------------------- scripted key service

@dataclass
class key_answer:
    """What the key service does for one start of the service."""
    status: int = 200
    body: bytes = b""
    chunked: bool = False
    declared_length: int | None = None  # larger than len(body): the body is cut short
    redirects: int = 0  # hops before the final answer
    hits: list = field(default_factory=list)  # paths requested, in order


REASONS = {200: "OK", 404: "Not Found", 500: "Internal Server Error"}
REDIRECT_CODES = (301, 302, 303, 307, 308)


class _key_handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        script: key_answer = self.server.script
        script.hits.append(self.path)
        hop = len(script.hits)
        if hop <= script.redirects:
            # Alternate absolute and relative locations: the client must handle both.
            target = f"/hop/{hop}"
            if hop % 2:
                target = f"http://localhost:{KEY_PORT}{target}"
            code = REDIRECT_CODES[hop % len(REDIRECT_CODES)]
            self._raw(f"HTTP/1.1 {code} Redirect\r\nLocation: {target}\r\n"
                      "Content-Length: 0\r\n\r\n".encode())
            return
        head = f"HTTP/1.1 {script.status} {REASONS.get(script.status, 'Status')}\r\n"
        if script.chunked:
            pieces = [script.body[i:i + 5] for i in range(0, len(script.body), 5)]
            payload = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
            self._raw((head + "Transfer-Encoding: chunked\r\n\r\n").encode() + payload)
            return
        length = script.declared_length if script.declared_length is not None else len(script.body)
        self._raw((head + f"Content-Length: {length}\r\n\r\n").encode() + script.body)

    def _raw(self, data: bytes):
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def log_message(self, *args):
        pass


class key_service:
    """The scripted key service, listening on 127.0.0.1:5167 in a thread until stop()."""

    def __init__(self, script: key_answer):
        deadline = time.monotonic() + PORT_WAIT
        while True:
            try:
                self.server = http.server.ThreadingHTTPServer((KEY_HOST, KEY_PORT), _key_handler)
                break
            except OSError as e:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"cannot listen on {KEY_HOST}:{KEY_PORT} for the scripted "
                                       f"key service ({e.strerror}); is another key service "
                                       "running?") from e
                time.sleep(0.2)
        self.server.daemon_threads = True
        self.server.script = script
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


# ---------------------------------------------------------------- the service under test

def port_open(host=SERVICE_HOST, port=SERVICE_PORT) -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


@dataclass
class finished:
    status: int
    stdout: bytes
    stderr: bytes
    port_opened: bool


class service:
    """One run of the real binary; output goes to files so it can never block."""

    def __init__(self, port_must_be_free=True):
        binary = os.environ.get("VT_BINARY")
        if not binary:
            raise RuntimeError("VT_BINARY must name the validate_token binary")
        deadline = time.monotonic() + PORT_WAIT
        while port_must_be_free and port_open() and time.monotonic() < deadline:
            time.sleep(0.2)
        if port_must_be_free and port_open():
            raise RuntimeError(f"port {SERVICE_PORT} is already in use; stop whatever holds it "
                               "(scripts/dev.sh?) before running these tests")
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(LAUNCHER + [binary], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err, start_new_session=True)

    def console(self) -> tuple[bytes, bytes]:
        self.out.seek(0)
        self.err.seek(0)
        return self.out.read(), self.err.read()

    def _finish(self) -> tuple[bytes, bytes]:
        if not self.out.closed:
            out, err = self.console()
            if LAUNCHER:  # a Windows build ends its console lines with CR LF
                out = out.replace(b"\r\n", b"\n")
            self.output = (out, err)
            self.out.close()
            self.err.close()
        return self.output

    def wait_healthy(self):
        """Returns once GET /healthz answers 200; raises if the process ends or time runs out."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                out, err = self._finish()
                raise AssertionError(f"service ended with status {self.proc.returncode} before "
                                     f"serving; stdout={out!r} stderr={err!r}")
            try:
                if request("GET", "/healthz").status == 200:
                    return
            except OSError:
                pass
            except AssertionError:  # an answer not as described: no test will stop the service
                self.kill()
                raise
            time.sleep(0.05)
        out, err = self.kill()
        raise AssertionError(f"/healthz did not answer within {START_TIMEOUT} s; "
                             f"stdout={out!r} stderr={err!r}")

    def wait_exit(self) -> finished:
        """Waits for the process to end by itself, watching that port 8080 never accepts."""
        deadline = time.monotonic() + START_TIMEOUT
        opened = False
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                self.kill()
                raise AssertionError(f"service still running after {START_TIMEOUT} s")
            opened = opened or port_open()
            time.sleep(0.02)
        out, err = self._finish()
        return finished(self.proc.returncode, out, err, opened or port_open())

    def kill(self) -> tuple[bytes, bytes]:
        """Ends the process (and what its launcher started) and returns its console output."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=10)
        # Wait until the port is free again so the next start is not refused.
        deadline = time.monotonic() + 5
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self._finish()


# ---------------------------------------------------------------- HTTP helpers

@dataclass
class reply:
    status: int
    headers: http.client.HTTPMessage
    body: bytes


def request(method, path, body=None, headers=None, conn=None) -> reply:
    """One request to the service; a fresh connection unless `conn` is given. Our side closes
    the fresh connection, so the service's port is not left in TIME_WAIT. Raises
    AssertionError when the answer is not as docs/openapi.yaml describes."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection(SERVICE_HOST, SERVICE_PORT, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        answer = reply(resp.status, resp.headers, resp.read())
    finally:
        if own:
            conn.close()
    contract.check(method, path, answer.status, answer.headers.items(), answer.body)
    return answer


def raw_exchange(data: bytes, timeout=10) -> bytes:
    """Sends raw bytes on a new connection and reads until the service closes it or goes
    quiet. A reset after the service has answered early (e.g. 413) is not an error here.
    Raises AssertionError when an answer is not as docs/openapi.yaml describes."""
    with socket.create_connection((SERVICE_HOST, SERVICE_PORT), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        chunks = []
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    break
                chunks.append(part)
        except (socket.timeout, ConnectionResetError):
            pass
    received = b"".join(chunks)
    check_answers(data, received)
    return received


def answer_fields(head: bytes) -> tuple[int, list[tuple[str, str]]]:
    """The status code and the (name, value) header fields of an answer's head, the bytes
    before the blank line that ends it. Raises ValueError when the status line has no number."""
    lines = head.decode("latin-1").split("\r\n")
    try:
        status = int(lines[0].split(" ")[1])
    except IndexError:
        raise ValueError(f"not a status line: {lines[0][:80]!r}") from None
    fields = (line.partition(":") for line in lines[1:])
    return status, [(name.strip(), value.strip()) for name, _, value in fields]


def answer_head(head: bytes) -> tuple[int, int]:
    """The status code and the Content-Length (0 when absent) of an answer's head. Raises
    ValueError when the status line or the length is not a number."""
    status, fields = answer_fields(head)
    length = 0
    for name, value in fields:
        if name.lower() == "content-length":
            length = int(value or 0)
    return status, length


def split_answer(data: bytes, no_body: bool = False) -> tuple[int, bytes, bytes] | None:
    """The first answer at the start of `data` as (status, body, the bytes after it), or None
    while it is not complete. An interim (1xx) answer, and any answer when `no_body` (the answer
    to a HEAD request), has no body whatever its Content-Length. Raises ValueError as
    answer_head does."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    status, length = answer_head(data[:end])
    if no_body or status < 200:
        length = 0
    if len(data) < end + 4 + length:
        return None
    return status, data[end + 4:end + 4 + length], data[end + 4 + length:]


def split_request(data: bytes) -> tuple[str, str, bytes] | None:
    """The method and target of the request at the start of `data`, and the bytes after it;
    None when that is not a whole request, its body framed by Content-Length or chunked."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = data[:end].split(b"\r\n")
    parts = lines[0].split(b" ")
    if len(parts) != 3:
        return None
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip().lower()
    rest = data[end + 4:]
    try:
        if fields.get(b"transfer-encoding") == b"chunked":
            while True:
                size_end = rest.index(b"\r\n")
                size = int(rest[:size_end].split(b";")[0], 16)
                rest = rest[size_end + 2 + size + 2:]  # a last chunk has no trailer fields here
                if size == 0:
                    break
        else:
            rest = rest[int(fields.get(b"content-length", b"0")):]
    except ValueError:
        return None
    return parts[0].decode("latin-1"), parts[1].decode("latin-1"), rest


def check_answers(sent: bytes, received: bytes):
    """Holds each whole answer in `received` to docs/openapi.yaml, with the request in `sent`
    that it answers (in order; an answer to a request this cannot read is held to the paths no
    route has). Interim (1xx) answers are not described there and are skipped. Raises
    AssertionError naming every difference, and for an answer cut short."""
    problems = []
    while received:
        request = split_request(sent)
        method, target, rest = request if request else (None, None, b"")
        answer = split_answer(received, no_body=method == "HEAD")
        if answer is None:
            problems.append(f"an answer cut short: {received[:200]!r}")
            break
        status, body, received_rest = answer
        if status >= 200:
            head = received[:received.find(b"\r\n\r\n")]
            problems += [f"{method} {target}: {p}" for p in
                         contract.violations(method, target, status, answer_fields(head)[1], body)]
            sent = rest
        received = received_rest
    if problems:
        raise AssertionError("answers not as docs/openapi.yaml describes: " + "; ".join(problems))


def verdict(failures: list, passed: str) -> int:
    """Prints the failures, or `passed` when there are none; the exit status to return."""
    if failures:
        print("FAILED:")
        for f in failures:
            print(f"  {f}")
        return 1
    print(passed)
    return 0
