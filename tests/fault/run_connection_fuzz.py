#!/usr/bin/env python3
"""A connection fuzzer against the real service, on loopback only.

    VT_BINARY=build/.../validate_token tests/fault/run_connection_fuzz.py [--seconds S]
        [--seed N] [--script I | --count K]

Runs seeded client scripts (connection_scripts.py) against one running service: clients that
send good, bad, oversized or pipelined requests, whole or in pieces, pause, stop reading, read
slowly, half-close, reset, come in crowds of up to 200, and SIGTERM at any point. After every
script it checks that the service is alive and answers /healthz (after SIGTERM: that it exited
with status 0 within its drain deadline; it is then started anew), that every request a client
completed on a connection it kept open and kept reading got the right answer, in order, that
resident memory stays within the buffer budget over the baseline measured at start, and that
no sanitizer wrote a report. A failure prints the seed, the script and how to replay it.

Against a sanitizer build (VT_SANITIZE, see probes.unjudged) memory is not judged where the
sanitizer changes it by design, and the waits are longer.
"""

import argparse
import os
import selectors
import signal
import socket
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402  (scripted key service and the runner of the real binary)
from connection_scripts import catalogue, describe, events_in, generate_script  # noqa: E402
from probes import (SANITIZE, SANITIZER_MARKS, probe_once, rss_kib,  # noqa: E402
                    sanitizer_report, unjudged)

HOST, PORT = harness.SERVICE_HOST, harness.SERVICE_PORT
KEY = b"connection fuzz key"

BUDGET_KIB = 32 * 1024  # loops::max_held_bytes, the buffers of all connections together
MARGIN_KIB = 16 * 1024  # the loops' own structures, the allocator's slack
DRAIN_DEADLINE = 15.0  # timeouts::drain_timeout: the service ends this long after SIGTERM
DRAIN_SLACK = 5.0  # ... its sweep runs once a second, on a machine other work shares
ANSWER_WAIT = 5.0  # how long the clients wait for what they are owed at a script's end
REPORT_WAIT = 10.0  # how long a sanitizer may take to write its report and end the process
WRITE_STALL = 2.0  # a write the service does not take within this is given up
SMALL_WINDOW = 4096  # the receive buffer of a client that asks for a small window
SLOW_READ_BYTES, SLOW_READ_EVERY = 64, 0.02
MAX_PROBLEMS_SHOWN = 12


SLOWDOWN = 3.0 if SANITIZE else 1.0  # how much longer the waits are under a sanitizer


# ---------------------------------------------------------------- one client connection

@dataclass
class client:
    ident: int
    sock: socket.socket | None = None
    reading: str = "all"  # "slowly", "stopped"
    planned: list = field(default_factory=list)  # (offset in the stream, request)
    sent: bytearray = field(default_factory=bytearray)
    received: bytearray = field(default_factory=bytearray)
    ended: str = ""  # "eof", or how the service's side failed
    ours: str = ""  # "reset", "half-closed", "refused", "write stalled", "write failed"
    last_read: float = 0.0
    after_signal: bool = False  # connected after SIGTERM

    def judged(self) -> bool:
        """Whether its answers are judged: it kept its connection open and kept reading."""
        return self.ours in ("", "half-closed", "write stalled") and self.reading != "stopped"

    def owed(self) -> list:
        """The requests it sent far enough to be owed an answer, in order, up to the first that
        closes the connection."""
        owed = [r for start, r in self.planned if len(self.sent) >= start + r.owed_at()]
        return up_to_closing(owed)

    def may_answer(self) -> list:
        """What may be answered: the owed requests and the one begun after them (a malformed
        one is refused as soon as its fault arrives)."""
        begun = [r for start, r in self.planned if start < len(self.sent)]
        return up_to_closing(begun[:len(self.owed()) + 1])

    def expects_end(self) -> bool:
        owed = self.owed()
        return self.ours == "half-closed" or bool(owed and owed[-1].closes)


def up_to_closing(requests: list) -> list:
    for i, r in enumerate(requests):
        if r.closes:
            return requests[:i + 1]
    return requests


def open_client(c: client, small_window: bool) -> str:
    """Connects `c`; '' or why it could not."""
    c.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_window:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_WINDOW)
    c.sock.settimeout(2.0 * SLOWDOWN)
    try:
        c.sock.connect((HOST, PORT))
    except OSError as e:
        c.sock.close()
        c.sock, c.ours = None, "refused"
        return f"c{c.ident}: connect failed ({e})"
    c.sock.setblocking(False)
    return ""


def read_from(c: client, limit: int = 1 << 16):
    """Takes what has arrived on `c`, at most `limit` bytes when it reads slowly."""
    try:
        while not c.ended:
            data = c.sock.recv(limit)
            if not data:
                c.ended = "eof"
            c.received += data
            if c.reading == "slowly":
                break
    except BlockingIOError:
        pass
    except OSError as e:
        c.ended = f"the service's side failed: {e.strerror}"
    c.last_read = time.monotonic()


def reading_clients(clients: dict) -> list[client]:
    return [c for c in clients.values()
            if c.sock and not c.ended and c.reading != "stopped"]


class runner:
    """Carries out one script against the running service and keeps its clients."""

    def __init__(self, pid: int):
        self.pid = pid
        self.clients: dict[int, client] = {}
        self.problems: list[str] = []
        self.signalled_at: float | None = None
        self.peak_kib = 0

    def pump(self, seconds: float):
        """Reads what arrives for `seconds`, slow readers a little at a time, and samples the
        service's memory."""
        end = time.monotonic() + seconds
        while True:
            self.peak_kib = max(self.peak_kib, rss_kib(self.pid) or 0)
            readers = reading_clients(self.clients)
            now = time.monotonic()
            for c in readers:
                if c.reading == "slowly" and now - c.last_read >= SLOW_READ_EVERY:
                    read_from(c, SLOW_READ_BYTES)
            left = end - time.monotonic()
            if left <= 0:
                return
            wait = min(left, SLOW_READ_EVERY, 0.05)
            fast = [c for c in readers if c.reading == "all"]
            if not fast:
                time.sleep(wait)
                continue
            with selectors.DefaultSelector() as sel:
                for c in fast:
                    sel.register(c.sock, selectors.EVENT_READ, c)
                for key, _ in sel.select(wait):
                    read_from(key.data)

    def write(self, c: client, data: bytes, begins):
        if c.sock is None or c.ours:
            return
        c.planned += [(len(c.sent) + offset, r) for offset, r in begins]
        view, stall_end = memoryview(data), time.monotonic() + WRITE_STALL
        while view:
            try:
                n = c.sock.send(view)
                c.sent += view[:n]
                view = view[n:]
            except BlockingIOError:
                if time.monotonic() > stall_end:
                    c.ours = "write stalled"
                    return
                self.pump(0.005)
            except OSError:  # the service closed after a closing answer, or failed
                c.ours = "write failed"
                return

    def reset(self, c: client):
        if c.sock is None:
            return
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.sock.close()
        c.sock, c.ours = None, "reset"

    def half_close(self, c: client):
        if c.sock is None or c.ours:
            return
        try:
            c.sock.shutdown(socket.SHUT_WR)
            c.ours = "half-closed"
        except OSError:
            c.ours = "write failed"

    def connect(self, ident: int, small_window: bool) -> client:
        c = self.clients[ident] = client(ident, after_signal=self.signalled_at is not None)
        problem = open_client(c, small_window)
        if problem and self.signalled_at is None:
            self.problems.append(problem)
        return c

    def crowd(self, first: int, members: list, ending: str):
        for i, requests in enumerate(members):
            c = self.connect(first + i, False)
            data = b"".join(r.data for r in requests)
            offsets = [sum(len(r.data) for r in requests[:k]) for k in range(len(requests))]
            self.write(c, data, list(zip(offsets, requests)))
            if ending == "reset":
                self.reset(c)
            elif ending == "half-close":
                self.half_close(c)

    def sigterm(self):
        os.kill(self.pid, signal.SIGTERM)
        self.signalled_at = time.monotonic()

    def run(self, script: list):
        for e in script:
            c = self.clients.get(e.conn)
            if e.kind == "connect":
                self.connect(e.conn, e.arg)
            elif e.kind == "write":
                self.write(c, *e.arg)
            elif e.kind == "pause":
                self.pump(e.arg)
            elif e.kind == "stop_reading":
                c.reading = "stopped"
            elif e.kind == "read_slowly":
                c.reading = "slowly" if c.reading == "all" else c.reading
            elif e.kind == "half_close":
                self.half_close(c)
            elif e.kind == "reset":
                self.reset(c)
            elif e.kind == "crowd":
                self.crowd(e.conn, *e.arg)
            elif e.kind == "sigterm":
                self.sigterm()
            self.pump(0)

    def settle(self):
        """Waits until each judged client has what it is owed (and the end of its connection,
        where one is due), or ANSWER_WAIT has passed."""
        end = time.monotonic() + ANSWER_WAIT * SLOWDOWN
        while time.monotonic() < end:
            waiting = [c for c in self.clients.values() if c.judged() and c.sock and
                       not c.ended and (self.signalled_at or c.expects_end() or
                                        len(parse_answers(c.received)[0]) < len(c.owed()))]
            if not waiting:
                return
            self.pump(0.02)

    def close_all(self):
        for c in self.clients.values():
            self.reset(c)


# ---------------------------------------------------------------- judging

def parse_answers(data: bytes):
    """The whole answers at the start of `data` as (status, body, closes), and the bytes after
    them; raises ValueError on bytes that are no answer."""
    answers = []
    while True:
        split = harness.split_answer(bytes(data))
        if split is None:
            return answers, data
        status, body, rest = split
        _, fields = harness.answer_fields(bytes(data[:data.find(b"\r\n\r\n")]))
        closes = any(n.lower() == "connection" and v.lower() == "close" for n, v in fields)
        answers.append((status, body, closes))
        data = rest


def compare_answers(answers: list, allowed: list, signalled: bool) -> list[str]:
    """How `answers` differ from those owed to the requests `allowed`, in order."""
    problems = []
    for i, ((status, body, closes), r) in enumerate(zip(answers, allowed)):
        if (status, body) != (r.status, r.body):
            problems.append(f"answer {i + 1} to {r.name} is {status} {body[:80]!r}, "
                            f"not {r.status} {r.body!r}")
        elif closes != r.closes and not signalled:  # in a drain every answer closes
            problems.append(f"answer {i + 1} to {r.name} "
                            f"{'closes' if closes else 'does not close'} the connection")
    if len(answers) > len(allowed):
        problems.append(f"{len(answers) - len(allowed)} answers more than requests")
    return problems


def what_is_missing(c: client, answered: int, signalled: bool) -> list[str]:
    """The answers `c` is owed but did not get, and the end of its connection, where due."""
    problems, owed = [], len(c.owed())
    if answered < owed and not signalled:
        problems.append(f"{answered} of {owed} requests answered ({c.ended or 'none in time'})")
    if c.ended.startswith("the service's side failed") and answered < owed:
        problems.append(f"{c.ended} before all answers")
    if c.expects_end() and not c.ended and not signalled:
        why = "its client half-closed" if c.ours == "half-closed" else "a closing answer"
        problems.append(f"the service did not end the connection after {why}")
    return problems


def judge(c: client, signalled: bool) -> list[str]:
    """What is wrong with the answers `c` received, if it is judged. Each answer is also held to
    docs/openapi.yaml, and one cut short is wrong."""
    if not c.judged():
        return []
    try:
        answers, _ = parse_answers(c.received)
        harness.check_answers(bytes(c.sent), bytes(c.received))
    except (ValueError, AssertionError) as e:
        return [f"c{c.ident}: {e}"]
    # A client that connects as the listeners close may have its handshake done by the kernel
    # and then be reset with them, never taken: for it that is a refusal.
    if c.after_signal and not answers:
        return []
    problems = compare_answers(answers, c.may_answer(), signalled)
    problems += what_is_missing(c, len(answers), signalled)
    return [f"c{c.ident}: {p}" for p in problems]


# ---------------------------------------------------------------- the service

@dataclass
class running:
    svc: harness.service
    baseline_kib: int


def start_service() -> running:
    svc = harness.service()
    svc.wait_healthy()
    return running(svc, rss_kib(svc.proc.pid) or 0)


def after_signal(run: running, signalled_at: float) -> list[str]:
    """Waits for the service to end after SIGTERM: status 0 within its drain deadline."""
    limit = signalled_at + DRAIN_DEADLINE + DRAIN_SLACK * SLOWDOWN
    while run.svc.proc.poll() is None and time.monotonic() < limit:
        time.sleep(0.02)
    status = run.svc.proc.poll()
    if status is None:
        return [f"still running {limit - signalled_at:.0f} s after SIGTERM"]
    took = time.monotonic() - signalled_at
    return [] if status == 0 else [f"exited with status {status} {took:.1f} s after SIGTERM"]


def still_serving(run: running, peak_kib: int) -> list[str]:
    """Whether the service lives, answers /healthz, and kept its memory within the budget."""
    status = run.svc.proc.poll()
    if status is not None:
        return [f"the service died (status {status})"]
    _, wrong = probe_once(b"GET /healthz HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", b"OK",
                          timeout=5.0 * SLOWDOWN)
    problems = [f"/healthz after the script: {wrong}"] if wrong else []
    limit = run.baseline_kib + BUDGET_KIB + MARGIN_KIB
    if unjudged("resident memory") is None and peak_kib > limit:
        problems.append(f"resident memory peaked at {peak_kib} KiB, over the baseline "
                        f"{run.baseline_kib} KiB + the 32 MiB budget + {MARGIN_KIB} KiB")
    return problems


def run_script(run: running, script: list):
    """Carries out `script` and checks the clients and the service: (problems, whether the
    service was signalled, its peak resident memory in KiB)."""
    r = runner(run.svc.proc.pid)
    try:
        r.run(script)
        r.settle()
        signalled = r.signalled_at is not None
        problems = r.problems + [p for c in r.clients.values() for p in judge(c, signalled)]
    finally:
        r.close_all()
    if signalled:
        problems += after_signal(run, r.signalled_at)
    else:
        problems += still_serving(run, r.peak_kib)
    stderr = run.svc.console()[1]
    if any(m in stderr for m in SANITIZER_MARKS):  # let it finish writing its report
        try:
            run.svc.proc.wait(timeout=REPORT_WAIT)
        except subprocess.TimeoutExpired:
            pass
        stderr = run.svc.console()[1]
    report = sanitizer_report(stderr)
    if report:  # first: the clients' troubles follow from it
        problems.insert(0, "the sanitizer reported:\n" + report)
    elif problems and run.svc.proc.poll() not in (None, 0):
        tail = stderr.decode(errors="replace").splitlines()[-12:]
        problems.append("the service's standard error ends:\n" + "\n".join(tail))
    return problems, signalled, r.peak_kib


# ---------------------------------------------------------------- the run

def print_failure(seed: int, index: int, script: list, problems: list[str]):
    print(f"FAILED: seed {seed}, script {index}")
    for p in problems[:MAX_PROBLEMS_SHOWN]:
        print("  " + p.replace("\n", "\n    "))
    if len(problems) > MAX_PROBLEMS_SHOWN:
        print(f"  ... and {len(problems) - MAX_PROBLEMS_SHOWN} more")
    print("The script:")
    for e in script:
        print("  " + describe(e))
    here = os.path.relpath(__file__)
    print(f"Replay it alone on a fresh service: {here} --seed {seed} --script {index} "
          f"(add --seconds 60 to repeat it while a race does not go its way); the run up to it: "
          f"{here} --seed {seed} --count {index + 1}")


def script_indices(args):
    """The scripts to run: from 0 on while time and --count allow; with --script that one, once
    or (a fault that needs a race to go its way) again and again for --seconds."""
    if args.script is not None:
        end = time.monotonic() + (args.seconds or 0)
        yield args.script
        while time.monotonic() < end:
            yield args.script
        return
    seconds = args.seconds if args.seconds is not None else 30.0 if args.count is None else 1e9
    end = time.monotonic() + seconds
    index = 0
    while time.monotonic() < end and (args.count is None or index < args.count):
        yield index
        index += 1


def fuzz(args, seed: int) -> int:
    requests = catalogue(KEY, harness.mint)
    keys = harness.key_service(harness.key_answer(body=KEY))
    run, scripts, events, peaks, start = None, 0, 0, [], time.monotonic()
    try:
        run = start_service()
        print(f"baseline resident memory {run.baseline_kib} KiB")
        for index in script_indices(args):
            script = generate_script(seed, index, requests)
            problems, signalled, peak_kib = run_script(run, script)
            scripts, events = scripts + 1, events + events_in(script)
            peaks.append(peak_kib - run.baseline_kib)
            if problems:
                print_failure(seed, index, script, problems)
                return 1
            if signalled:
                run.svc.kill()
                run = start_service()
    finally:
        if run is not None:
            run.svc.kill()
        keys.stop()
    took = time.monotonic() - start
    print(f"{scripts} scripts, {events} events in {took:.1f} s: {scripts / took:.1f} scripts/s, "
          f"{events / took:.0f} events/s; resident memory at most {max(peaks, default=0)} KiB "
          "over its baseline")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float,
                        help="run scripts this long (default 30 s, without bound with --count)")
    parser.add_argument("--seed", type=int, help="the run's seed (default: from the clock)")
    parser.add_argument("--script", type=int,
                        help="run only this script of the seed (with --seconds, again and again)")
    parser.add_argument("--count", type=int, help="run at most this many scripts")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else time.time_ns() % 1_000_000_007
    launcher = f" under {' '.join(harness.LAUNCHER)}" if harness.LAUNCHER else ""
    print(f"seed {seed}; {os.environ.get('VT_BINARY')}{launcher}")
    why = unjudged("resident memory")
    if why:
        print(f"resident memory not judged: {why}")
    return fuzz(args, seed)


if __name__ == "__main__":
    sys.exit(main())
