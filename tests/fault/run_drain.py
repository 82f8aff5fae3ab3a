#!/usr/bin/env python3
"""What a restart costs the clients: the real service ended by SIGTERM (under Wine, by SIGINT,
which Wine turns into the console's Ctrl-C event), on loopback only.

    VT_BINARY=build/.../validate_token tests/fault/run_drain.py

Three runs of the service, each ended with that signal:

1. Under load. 64 keep-alive clients post good tokens, most back to back, every eighth after a
   pause that leaves its connection idle; before each request a client checks whether the
   service has closed its connection and opens a new one if so, as pooling clients do. Half a
   request goes out just before the signal and the rest just after it, and new connections are
   tried from the signal on. It fails when a request that was written got a reset or no
   complete answer, when the half request is not answered 200 with "Connection: close", when a
   new connection is not refused soon after the signal, when the service does not exit with
   status 0, or exits later than its drain deadline.
2. A client that never finishes its request: the service still exits, with status 0, by its
   drain deadline.
3. A second signal during the drain ends the process at once.
"""

import os
import select
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402  (scripted key service and the runner of the real binary)
from probes import error_text  # noqa: E402

HOST, PORT = harness.SERVICE_HOST, harness.SERVICE_PORT
KEY = b"drain test key"
USER = "drain-user"

# How the process is asked to end: SIGTERM, as systemd and Kubernetes do; under Wine SIGINT,
# which Wine hands to a Windows program as the console's Ctrl-C event.
END_SIGNAL = signal.SIGINT if harness.LAUNCHER else signal.SIGTERM
CLIENTS = 64
PAUSE = 0.3  # between the requests of every eighth client
LOAD_BEFORE_SIGNAL = 2.0  # seconds of load before the signal
DRAIN_DEADLINE = 15.0  # the service ends this long after the signal at the latest
# ... and its deadline sweep runs once a second, on a machine other work may share.
EXIT_MARGIN = 3.0
REFUSED_WITHIN = 1.0  # a new connection is refused this soon after the signal
ANSWER_TIMEOUT = 5.0


def validate_request() -> bytes:
    body = ('{"token": "%s"}' % harness.mint(KEY, user=USER, exp=int(time.time()) + 3600)).encode()
    return (b"POST /validate_token HTTP/1.1\r\nHost: localhost:8080\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


def peer_closed(sock: socket.socket) -> bool:
    """Whether the service has ended the connection (what a pool checks before reusing one)."""
    readable, _, _ = select.select([sock], [], [], 0)
    if not readable:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def read_answer(sock: socket.socket):
    """(status, body, closes) of one answer, or the reason there was no complete answer."""
    data = b""
    sock.settimeout(ANSWER_TIMEOUT)
    try:
        while True:
            split = harness.split_answer(data)
            if split is not None:
                status, body, _ = split
                head = data[:data.find(b"\r\n\r\n")].lower()
                return status, body, b"\r\nconnection: close" in head
            chunk = sock.recv(65536)
            if not chunk:
                return "the connection ended before a complete answer"
            data += chunk
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "no answer within %.0f s" % ANSWER_TIMEOUT
    except OSError as e:
        return f"failed: {e}"


class tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.written = 0
        self.answered = 0
        self.lost = {}  # reason -> count
        self.wrong = []  # answers that were not the expected 200

    def add(self, outcome):
        with self.lock:
            self.written += 1
            if isinstance(outcome, str):
                self.lost[outcome] = self.lost.get(outcome, 0) + 1
                return
            self.answered += 1
            status, body, _ = outcome
            if status != 200 or body != USER.encode():
                self.wrong.append((status, body[:80]))


def keep_alive_client(request: bytes, counts: tally, give_up_at: float, pause: float):
    """Posts `request` every `pause` seconds (0: back to back) until the service refuses a new
    connection."""
    sock = None
    while time.monotonic() < give_up_at:
        time.sleep(pause)
        if sock is not None and peer_closed(sock):
            sock.close()
            sock = None
        if sock is None:
            try:
                sock = socket.create_connection((HOST, PORT), timeout=ANSWER_TIMEOUT)
            except OSError:
                return  # refused: the service has stopped listening
        try:
            sock.sendall(request)
        except OSError as e:
            counts.add(f"reset while being written ({e.__class__.__name__})")
            sock.close()
            sock = None
            continue
        outcome = read_answer(sock)
        counts.add(outcome)
        if isinstance(outcome, str) or outcome[2]:
            sock.close()
            sock = None
    if sock is not None:
        sock.close()


def exit_text(status) -> str:
    if status is None:
        return f"still running {DRAIN_DEADLINE + EXIT_MARGIN} s after the signal"
    return f"ended by signal {-status}" if status < 0 else f"exit status {status}"


def standard_error(console) -> str:
    """What the service wrote to its standard error (a sanitizer's report), to follow a
    failure; nothing when it wrote nothing."""
    return f"; its standard error: {error_text(console[1])}" if console[1] else ""


def wait_for_exit(proc, seconds):
    """(exit status, seconds it took), or (None, seconds) when it is still running."""
    start = time.monotonic()
    try:
        proc.wait(timeout=seconds)
    except Exception:  # noqa: BLE001  (subprocess.TimeoutExpired)
        return None, time.monotonic() - start
    return proc.returncode, time.monotonic() - start


def started_service():
    svc = harness.service()
    svc.wait_healthy()
    return svc


def signal_mid_request(svc, request: bytes):
    """Sends half a request (the head and half the body), signals the service, then sends the
    rest; (the answer as read_answer gives it, or why there is none; when the signal went)."""
    half = socket.create_connection((HOST, PORT), timeout=ANSWER_TIMEOUT)
    cut = len(request) - 20
    half.sendall(request[:cut])
    time.sleep(0.2)
    signalled = time.monotonic()
    svc.proc.send_signal(END_SIGNAL)
    time.sleep(0.1)
    try:
        half.sendall(request[cut:])
        outcome = read_answer(half)
    except OSError as e:
        outcome = f"failed: {e}"
    half.close()
    return outcome, signalled


def connect_after_signal(request: bytes, counts, signalled: float):
    """New connections from the signal on, until one is refused: how long after the signal
    that was, or None. One that still got through before must be served like any other."""
    while time.monotonic() - signalled < REFUSED_WITHIN + 1:
        try:
            late = socket.create_connection((HOST, PORT), timeout=ANSWER_TIMEOUT)
        except ConnectionRefusedError:
            return time.monotonic() - signalled
        with late:
            late.sendall(request)
            counts.add(read_answer(late))
        time.sleep(0.05)
    return None


def run_under_load(failures):
    svc = started_service()
    request = validate_request()
    counts = tally()
    give_up_at = time.monotonic() + LOAD_BEFORE_SIGNAL + DRAIN_DEADLINE + EXIT_MARGIN
    # Some clients pause between requests, so that the signal finds their connections idle.
    clients = [threading.Thread(target=keep_alive_client,
                                args=(request, counts, give_up_at, PAUSE if i % 8 == 0 else 0))
               for i in range(CLIENTS)]
    for c in clients:
        c.start()
    time.sleep(LOAD_BEFORE_SIGNAL)
    half_outcome, signalled = signal_mid_request(svc, request)
    refused_after = connect_after_signal(request, counts, signalled)

    status, _ = wait_for_exit(svc.proc, DRAIN_DEADLINE + EXIT_MARGIN)
    exited_after = time.monotonic() - signalled
    for c in clients:
        c.join()
    console = svc.kill()

    lost = sum(counts.lost.values())
    half_ok = not isinstance(half_outcome, str) and half_outcome[:2] == (200, USER.encode())
    half_closes = not isinstance(half_outcome, str) and half_outcome[2]
    half_text = half_outcome if isinstance(half_outcome, str) else (
        f"{half_outcome[0]}{' with Connection: close' if half_closes else ''}")
    refused_text = "no" if refused_after is None else f"after {refused_after:.2f} s"
    print(f"under load: {CLIENTS} clients wrote {counts.written} requests, "
          f"{counts.answered} answered, {lost} lost {counts.lost or ''}")
    print(f"  half request: {half_text}")
    print(f"  new connection refused: {refused_text}")
    print(f"  {exit_text(status)} after {exited_after:.2f} s")
    if lost:
        failures.append(f"{lost} requests written and then lost: {counts.lost}")
    if counts.wrong:
        failures.append(f"{len(counts.wrong)} wrong answers, e.g. {counts.wrong[:3]}")
    if counts.answered == 0:
        failures.append("no request was answered at all")
    if not (half_ok and half_closes):
        failures.append("the request sent half before and half after the signal got "
                        f"{half_text}, not 200 with Connection: close")
    if refused_after is None or refused_after > REFUSED_WITHIN:
        failures.append(f"no new connection refused within {REFUSED_WITHIN} s of the signal")
    if status != 0:
        failures.append(f"under load: {exit_text(status)}, not exit status 0"
                        + standard_error(console))


def run_with_unfinished_request(failures):
    svc = started_service()
    stuck = socket.create_connection((HOST, PORT), timeout=ANSWER_TIMEOUT)
    stuck.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost:8080\r\n")  # never finished
    time.sleep(0.2)
    svc.proc.send_signal(END_SIGNAL)
    status, took = wait_for_exit(svc.proc, DRAIN_DEADLINE + EXIT_MARGIN)
    stuck.close()
    console = svc.kill()
    print(f"a request never finished: {exit_text(status)} after {took:.2f} s")
    if status != 0:
        failures.append(f"with a request never finished: {exit_text(status)}, not exit status 0"
                        + standard_error(console))


def run_with_second_signal(failures):
    svc = started_service()
    stuck = socket.create_connection((HOST, PORT), timeout=ANSWER_TIMEOUT)
    stuck.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost:8080\r\n")  # holds up the drain
    time.sleep(0.2)
    svc.proc.send_signal(END_SIGNAL)
    still_draining, _ = wait_for_exit(svc.proc, 0.5)
    svc.proc.send_signal(END_SIGNAL)
    status, took = wait_for_exit(svc.proc, 2.0)
    stuck.close()
    svc.kill()
    print(f"a second signal during the drain: {exit_text(status)} {took:.2f} s after it")
    if still_draining is not None:
        failures.append(f"the service {exit_text(still_draining)} right after the first "
                        "signal, with a request in progress")
    # Ended by the signal; a Windows program under Wine ends with whatever status Wine gives it.
    elif status is None or (not harness.LAUNCHER and status != -END_SIGNAL):
        failures.append(f"a second signal did not end the process at once: {exit_text(status)}")


def main() -> int:
    keys = harness.key_service(harness.key_answer(body=KEY))
    failures = []
    try:
        run_under_load(failures)
        run_with_unfinished_request(failures)
        run_with_second_signal(failures)
    finally:
        keys.stop()
    return harness.verdict(failures, "drain: no request lost")


if __name__ == "__main__":
    sys.exit(main())
