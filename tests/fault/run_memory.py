#!/usr/bin/env python3
"""The real service's memory while hostile clients hold request bytes, on loopback only.

    VT_BINARY=build/.../validate_token tests/fault/run_memory.py

The service runs with 20,000 file descriptors (the machine's hard limit when that is lower). A
child process, which has as many, opens as many connections as that allows (at least 5,000)
that each send a head with Content-Length: 1048576 and then the whole body but its last byte,
and 1,000 more that send a head one byte a second. Meanwhile this process samples the
service's resident memory every 20 ms: over 64 MiB fails the run, which then stops at once.
Once the bodies are sent (or the service has stopped taking them, or the time for sending is
up), the connections are held without a further body byte, and once the service has gone quiet,
a well-formed token check from a new client must be answered correctly, in a time comparable
with the same check against an idle twin of the service taken in turn with it; after the
connections close (abortively, so that a service that has paused reading them notices at
once), the memory must fall back near its idle figure, and the service must still answer.

A hostile connection may be answered 503 "503 Service Unavailable" (shed under memory pressure)
or 408 "408 Request Timeout", be closed, or simply not be read from for a while; the run counts
each outcome, and any other answer fails it. Every phase is bounded; the run takes about a
minute and ends everything it started.

Against a sanitizer build (VT_SANITIZE) every phase runs and every answer is judged; the
figures the sanitizer changes by design are printed but not judged (probes.judged), the run
does not stop at the memory limit, and it opens 5,000 body connections (SANITIZED_BODIES).
"""

import argparse
import json
import os
import queue
import resource
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402  (scripted key service and the runner of the real binary)
from probes import (check_request, compare_latency, cpu_seconds, error_text,  # noqa: E402
                    idle_twin, judged, probe_once, rss_kib, unjudged)

HOST, PORT = harness.SERVICE_HOST, harness.SERVICE_PORT
MiB = 1 << 20
FD_LIMIT = 20_000  # descriptors of the service and of the hostile clients' process
FD_RESERVE = 500  # of those, left for listening sockets, the checks and Python itself
MIN_BODIES = 5_000
# Against a sanitizer build, whose memory is not judged, the run opens this many bodies: still
# many times the service's 32 MiB budget, so it sheds and holds as under 18,500, whose bytes
# take the sanitized service 10 to 20 s to take in (a run of about 45 s, against 13).
SANITIZED_BODIES = MIN_BODIES
SLOW_HEADS = 1_000
RSS_LIMIT_KIB = 64 * 1024
# The run stops at the limit only where the memory is judged: against a sanitizer build every
# phase runs, whatever memory the sanitizer takes.
STOP_AT_KIB = RSS_LIMIT_KIB if unjudged("resident memory") is None else float("inf")
SAMPLE_EVERY = 0.02  # at loopback speed, bodies held in memory pass the limit within a second,
SAMPLE_BYTES = 4 * MiB  # so the hostile process also samples after sending this much

CONNECT_SECONDS = 30.0  # for opening every connection (a few seconds here)
SEND_SECONDS = 30.0  # for sending the bodies; ends early once every body is sent or answered,
STALL_SECONDS = 5.0  # ... or once the service has taken no body byte for this long
# Once the sending has stopped, the service may still be reading what the kernel had taken in
# for it (hundreds of MiB), for longer the busier the machine is: the checks wait until it has
# used at most this share of a core over the last second, or for this long at most.
QUIET_SHARE, QUIET_LIMIT = 0.1, 30.0
HOLD_SECONDS = 8.0  # the connections are then held while the checks run
HOLD_LIMIT = 90.0  # the hostile process closes everything by itself after this long held
SLOW_EVERY = 1.0  # seconds between the bytes of a slow head
FREE_SECONDS = 20.0  # after the close, the memory may take this long to fall (where judged)
# On a quiet machine a run takes well under the 60 s a head may take and a body may pause, so no
# hostile connection should need cutting for time (an answer of 408 is accepted all the same).

HELD_CHECKS = 20
# Each check while the connections are held is paired with one against an idle twin of the
# service (see probes.idle_twin), which whatever else runs on the machine slows alike, and the
# median and 90th percentile of the held checks may be at most this many times the twin's plus
# this floor. A service that cannot take a new client while its buffers are full leaves the
# check waiting for seconds, until it gives up (and counts as wrong).
CHECK_FACTOR, CHECK_FLOOR = 20.0, 0.100
CHECK_TIMEOUT = 5.0
# After the close the memory may stay this far above idle, or a quarter of what the hostile
# connections added, whichever is more: the allocator may keep some freed memory, but a
# service that keeps what those connections made it allocate keeps most of it.
FREE_FLOOR_KIB = 8 * 1024
FREE_SHARE = 0.25

BODY_LENGTH = MiB  # declared by every body connection: the largest body the service takes
BODY_HEAD = (b"POST /validate_token HTTP/1.1\r\nHost: localhost:8080\r\n"
             b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % BODY_LENGTH)
BODY = memoryview(b"x" * (BODY_LENGTH - 1))  # every body is sent from this one buffer
SLOW_HEAD = b"GET /healthz HTTP/1.1\r\nHost: localhost:8080\r\nX-Slow: " + b"s" * 200 + b"\r\n\r\n"
# The hostile connections come from several loopback addresses: with one, connect() slows down
# sharply once half of the ephemeral port range is in use (from about 14,000 connections).
SOURCES = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
# The answers a hostile connection may get: shed under memory pressure, or cut for time.
ALLOWED = {503: b"503 Service Unavailable", 408: b"408 Request Timeout"}


def descriptor_limit() -> int:
    """Sets this process's descriptor limit (soft and hard, which the service and the hostile
    process inherit) to FD_LIMIT, or to the hard limit when that is lower, and returns it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = FD_LIMIT if hard == resource.RLIM_INFINITY else min(FD_LIMIT, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return limit


# ---------------------------------------------------------------- hostile clients (own process)

class hostile:
    """One hostile connection: a body sender or a slow head."""

    def __init__(self, sock, slow):
        self.sock, self.slow = sock, slow
        self.sent = 0  # body bytes, or bytes of the slow head
        self.got = b""
        self.ended = None  # None while held; else "answered" or "closed"

    def answered(self) -> bool:
        """Whether a whole answer has come (or bytes that are no HTTP answer at all)."""
        try:
            return harness.split_answer(self.got) is not None
        except ValueError:
            return True

    def outcome(self) -> str:
        if self.ended == "answered":
            try:
                answer = harness.split_answer(self.got)
            except ValueError:
                answer = None
            if answer and ALLOWED.get(answer[0]) == answer[1]:
                return f"answered {answer[0]}"
            return f"unexpected answer: {self.got[:120]!r}"
        if self.ended == "closed":
            return "closed without an answer"
        if self.slow:
            return f"held, {self.sent} bytes of the head sent"
        return "held, the whole body but its last byte sent" if self.sent == len(BODY) \
            else "held, part of the body sent"


def report(event, **fields):
    """One step of the hostile process, as a line of JSON for the process that started it."""
    print(json.dumps({"event": event, **fields}), flush=True)


class hostile_clients:
    """The hostile process's connections, the commands it reads on its standard input, and its
    watch on the service's memory."""

    def __init__(self, service_pid: int):
        self.service_pid = service_pid
        self.connections = []
        self.selector = selectors.DefaultSelector()
        os.set_blocking(0, False)
        self.selector.register(0, selectors.EVENT_READ, None)
        self.peak = self.last = 0  # the service's memory, KiB
        self.next_sample, self.unsampled = 0.0, 0
        self.bodies_left = 0  # body connections still sending
        self.sent_bytes = 0
        self.last_progress = 0.0  # when the service last took a body byte
        self.stop = None  # why the connections are closed, once they are to be

    def watch(self) -> str | None:
        """Samples the service's memory every SAMPLE_EVERY and after every SAMPLE_BYTES sent;
        why to stop, or None."""
        now = time.monotonic()
        if now < self.next_sample and self.unsampled < SAMPLE_BYTES:
            return None
        self.next_sample, self.unsampled = now + SAMPLE_EVERY, 0
        kib = rss_kib(self.service_pid)
        if kib is None:
            return "the service is gone"
        self.peak, self.last = max(self.peak, kib), kib
        return "memory over the limit" if kib > STOP_AT_KIB else None

    def connect(self, bodies: int, slow_heads: int):
        """Opens the connections within CONNECT_SECONDS, each with its first bytes sent: a body
        connection its head, a slow head its first byte."""
        failures = {}
        start = time.monotonic()
        for i in range(bodies + slow_heads):
            if time.monotonic() - start > CONNECT_SECONDS:
                failures["not tried: out of time"] = bodies + slow_heads - i
                break
            try:
                sock = socket.create_connection((HOST, PORT), timeout=5.0,
                                                source_address=(SOURCES[i % len(SOURCES)], 0))
            except OSError as e:
                what = type(e).__name__ if e.errno is None else os.strerror(e.errno)
                failures[what] = failures.get(what, 0) + 1
                continue
            sock.setblocking(False)
            c = hostile(sock, slow=i >= bodies)
            self.connections.append(c)
            try:
                sock.send(SLOW_HEAD[:1] if c.slow else BODY_HEAD)  # fits in an empty socket buffer
            except OSError:
                c.ended = "closed"
                continue
            c.sent = 1 if c.slow else 0
            self.selector.register(
                sock, selectors.EVENT_READ | (0 if c.slow else selectors.EVENT_WRITE), c)
            self.stop = self.watch()
            if self.stop:
                break
        report("connected", bodies=sum(not c.slow for c in self.connections),
               slow=sum(c.slow for c in self.connections), failures=failures,
               seconds=round(time.monotonic() - start, 1), rss_kib=self.last)
        self.bodies_left = sum(not c.slow and not c.ended for c in self.connections)

    def end(self, c: hostile, how: str):
        c.ended = how
        self.selector.unregister(c.sock)
        if not c.slow and c.sent < len(BODY):
            self.bodies_left -= 1

    def send_and_hold(self):
        """Sends the bodies and the slow heads' bytes, then holds the connections, until there
        is a reason to stop: a "close" from the other process (or its end), the memory limit,
        the service gone, or HOLD_LIMIT."""
        sending = True
        start = self.last_progress = next_slow = time.monotonic()
        held_since = None
        while self.stop is None:
            now = time.monotonic()
            if sending and (now - start > SEND_SECONDS or now - self.last_progress > STALL_SECONDS
                            or self.bodies_left == 0):
                sending, held_since = False, now
                self.hold(now, start)
            if held_since is not None and now - held_since > HOLD_LIMIT:
                self.stop = "held for too long"
            self.stop = self.stop or self.watch()
            if now >= next_slow:
                next_slow += SLOW_EVERY
                self.send_slow_bytes()
            for key, mask in self.selector.select(timeout=0.02):
                # Sampled between sends too: one pass can move gigabytes.
                self.stop = self.stop or self.watch()
                if self.stop:
                    break
                if key.data is None:  # a command from the other process, or its end
                    command = os.read(0, 4096)
                    if not command or b"close" in command:
                        self.stop = "on request"
                    continue
                self.on_ready(key.data, mask)

    def hold(self, now: float, start: float):
        """Ends the sending, however it ended: no more body bytes from now on."""
        why = ("every body sent or answered" if self.bodies_left == 0 else
               f"no body byte taken for {STALL_SECONDS:g} s"
               if now - self.last_progress > STALL_SECONDS else f"{SEND_SECONDS:g} s up")
        for c in self.connections:
            if not c.slow and not c.ended and c.sent < len(BODY):
                self.selector.modify(c.sock, selectors.EVENT_READ, c)
        report("sent", bytes=self.sent_bytes, seconds=round(now - start, 1), why=why)

    def send_slow_bytes(self):
        """One more byte of each slow head, all but its last."""
        for c in self.connections:
            if c.slow and not c.ended and c.sent < len(SLOW_HEAD) - 1:
                try:
                    c.sent += c.sock.send(SLOW_HEAD[c.sent:c.sent + 1])
                except BlockingIOError:
                    pass
                except OSError:
                    self.end(c, "closed")

    def on_ready(self, c: hostile, mask: int):
        """Reads what the service sent on `c`, and sends it more of the body."""
        if mask & selectors.EVENT_READ:
            try:
                data = c.sock.recv(65536)
            except BlockingIOError:
                data = None
            except OSError:
                data = b""
            if data == b"":  # a cut-off answer counts as an unexpected one
                self.end(c, "answered" if c.got else "closed")
                return
            if data:
                c.got += data
                if c.answered():
                    self.end(c, "answered")
                    return
        if mask & selectors.EVENT_WRITE and c.sent < len(BODY):
            try:
                n = c.sock.send(BODY[c.sent:])
            except BlockingIOError:
                n = 0
            except OSError:
                self.end(c, "closed")
                return
            c.sent += n
            self.sent_bytes += n
            self.unsampled += n
            if n:
                self.last_progress = time.monotonic()  # not the loop's `now`: a pass takes seconds
            if c.sent == len(BODY):
                self.selector.modify(c.sock, selectors.EVENT_READ, c)
                self.bodies_left -= 1

    def close(self):
        """Counts each connection's outcome, then closes them all abortively."""
        outcomes = {}
        for c in self.connections:
            key = ("slow head: " if c.slow else "body: ") + c.outcome()
            outcomes[key] = outcomes.get(key, 0) + 1
        # Closed with a reset: nothing waits behind unread bytes.
        linger_off = struct.pack("ii", 1, 0)
        for c in self.connections:
            try:
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger_off)
            except OSError:
                pass
            c.sock.close()
        report("closed", stop=self.stop, outcomes=outcomes, bytes=self.sent_bytes,
               peak_kib=self.peak)


def run_hostile(service_pid: int, bodies: int, slow_heads: int) -> int:
    """Opens the connections, sends the bodies and the slow heads, holds them until this
    process's standard input says "close" (or ends), then closes them abortively. Reports each
    step as a line of JSON; stops early when the service's memory goes over the limit."""
    clients = hostile_clients(service_pid)
    clients.connect(bodies, slow_heads)
    clients.send_and_hold()
    clients.close()
    return 0


# ---------------------------------------------------------------- the checks (this process)

class hostile_process:
    """The hostile clients' process (run_hostile) started against the service `pid`, and the
    steps it has reported so far, by name."""

    def __init__(self, pid: int, bodies: int):
        self.seen = {}
        self.events = queue.Queue()
        self.lock = threading.Lock()
        self.child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--hostile",
                                       str(pid), str(bodies), str(SLOW_HEADS)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        threading.Thread(target=lambda: [self.events.put(line) for line in self.child.stdout],
                         daemon=True).start()

    def tell_close(self):
        """Asks it to close its connections (from any thread)."""
        with self.lock:
            try:
                self.child.stdin.write(b"close\n")
                self.child.stdin.flush()
            except (OSError, ValueError):
                pass  # it has ended already

    def wait_event(self, names: list[str], seconds: float):
        """Returns once one of the steps `names` is reported, the process has ended, or
        `seconds` are up."""
        deadline = time.monotonic() + seconds
        while not any(n in self.seen for n in names) and time.monotonic() < deadline:
            try:
                line = self.events.get(timeout=0.1)
            except queue.Empty:
                if self.child.poll() is not None and self.events.empty():
                    return
                continue
            event = json.loads(line)
            self.seen[event["event"]] = event

    def close(self):
        """Has it close its connections and end."""
        self.tell_close()
        self.wait_event(["closed"], 30)
        try:
            self.child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.kill()

    def kill(self):
        if self.child.poll() is None:
            self.child.kill()
            self.child.wait()


class memory_sampler:
    """Samples the service's resident memory every SAMPLE_EVERY in a thread of its own until
    stop(); the first sample over STOP_AT_KIB sets `over` and calls on_over."""

    def __init__(self, pid: int, over: threading.Event, on_over):
        self.samples = []  # (time, KiB)
        self.stopped = threading.Event()
        threading.Thread(target=self.run, args=(pid, over, on_over), daemon=True).start()

    def run(self, pid: int, over: threading.Event, on_over):
        while not self.stopped.wait(SAMPLE_EVERY):
            kib = rss_kib(pid)
            if kib is None:
                return
            self.samples.append((time.monotonic(), kib))
            if kib > STOP_AT_KIB and not over.is_set():
                over.set()
                on_over()

    def stop(self):
        self.stopped.set()


@dataclass
class observed:
    """What one run saw of the service, for the verdict; memory in KiB."""
    limit: int  # the descriptor limit
    bodies: int  # body connections wanted
    over: threading.Event = field(default_factory=threading.Event)  # the memory limit passed
    seen: dict = field(default_factory=dict)  # the hostile process's steps, by name
    phase_seconds: dict = field(default_factory=dict)
    idle_kib: float = 0
    peak: float = 0
    after: int | None = None  # once the connections had closed; None: the service was gone
    allowed: float = 0  # above idle, after the close
    alive: bool = False
    descriptors: int | None = None
    held_checks: list = field(default_factory=list)  # seconds each good token check took
    twin_checks: list = field(default_factory=list)
    wrong: list = field(default_factory=list)  # checks answered wrongly
    returncode: int | None = None
    console: tuple = (b"", b"")


def wait_until_quiet(pid: int) -> float:
    """Waits until the service has used at most QUIET_SHARE of a core over the last second, or
    for QUIET_LIMIT at most; how long it waited."""
    start = time.monotonic()
    used = [(start, cpu_seconds(pid) or 0.0)]
    while time.monotonic() - start < QUIET_LIMIT:
        time.sleep(0.1)
        now, cpu = time.monotonic(), cpu_seconds(pid)
        if cpu is None:
            break
        used.append((now, cpu))
        earlier = [u for u in used if u[0] <= now - 1.0]
        if earlier and cpu - earlier[-1][1] <= QUIET_SHARE * (now - earlier[-1][0]):
            break
    return time.monotonic() - start


def idle_memory(pid: int) -> float:
    samples = []
    for _ in range(5):
        samples.append(rss_kib(pid) or 0)
        time.sleep(0.05)
    return statistics.median(samples)


def check(run: observed, request: bytes, into: list, when: str, against=None):
    """One good token check against the service, or against `against` (the twin)."""
    took, error = against.check() if against else probe_once(request, timeout=CHECK_TIMEOUT)
    into.append(took)
    if error:
        run.wrong.append(f"{when}: {error}")


def check_while_held(run: observed, request: bytes, twin: idle_twin):
    """HELD_CHECKS checks while the connections are held, each beside one against the twin."""
    pair = [(run.held_checks, "while the connections were held", None),
            (run.twin_checks, "against the idle twin", twin)]
    hold_end = time.monotonic() + HOLD_SECONDS + 2 * CHECK_TIMEOUT
    while len(run.held_checks) < HELD_CHECKS and time.monotonic() < hold_end \
            and not run.over.is_set():
        # Which goes first alternates, so neither is always the one after a pause.
        for into, when, against in pair[::1 if len(run.held_checks) % 2 else -1]:
            check(run, request, into, when, against)
        time.sleep(HOLD_SECONDS / HELD_CHECKS)


def wait_memory_falls(run: observed, pid: int, closed_at: float):
    """Waits (where memory is judged) up to FREE_SECONDS after the close for the service's
    memory to fall within `allowed` of idle."""
    run.allowed = max(FREE_FLOOR_KIB, FREE_SHARE * (run.peak - run.idle_kib))
    after = rss_kib(pid)
    free_seconds = FREE_SECONDS if unjudged("resident memory") is None else 0.0
    while after is not None and after > run.idle_kib + run.allowed \
            and time.monotonic() - closed_at < free_seconds:
        time.sleep(0.1)
        after = rss_kib(pid)
    run.after = after
    run.phase_seconds["memory falling"] = time.monotonic() - closed_at


def observe(run: observed):
    """Starts the key service, the service, its idle twin and the hostile process, and records
    in `run` what the service does through every phase; ends everything it started."""
    key = os.urandom(32)
    request = check_request(key)
    keys = harness.key_service(harness.key_answer(body=key))
    svc = clients = sampler = twin = None
    try:
        svc = harness.service()
        svc.wait_healthy()
        pid = svc.proc.pid
        twin = idle_twin(os.urandom(32), CHECK_TIMEOUT)
        run.idle_kib = idle_memory(pid)
        started = time.monotonic()
        clients = hostile_process(pid, run.bodies)
        run.seen = clients.seen
        sampler = memory_sampler(pid, run.over, clients.tell_close)
        clients.wait_event(["sent", "closed"], CONNECT_SECONDS + SEND_SECONDS + 30)
        run.phase_seconds["until held"] = time.monotonic() - started
        if "sent" in run.seen and "closed" not in run.seen and not run.over.is_set():
            run.phase_seconds["until quiet"] = wait_until_quiet(pid)
            check_while_held(run, request, twin)
        clients.close()
        closed_at = time.monotonic()  # the hostile process has closed its connections
        run.peak = max([kib for _, kib in sampler.samples]
                       + [run.seen.get("closed", {}).get("peak_kib", 0)])
        wait_memory_falls(run, pid, closed_at)
        run.alive = svc.proc.poll() is None
        run.descriptors = len(os.listdir(f"/proc/{pid}/fd")) if run.alive else None
        if run.alive:
            check(run, request, [], "after the close")
    finally:
        if sampler is not None:
            sampler.stop()
        if clients is not None:
            clients.kill()
        if twin is not None:
            twin.stop()
        if svc is not None:
            run.console = svc.kill()
            run.returncode = svc.proc.returncode
        keys.stop()


def mib(kib: float) -> str:
    return f"{kib / 1024:.1f} MiB"


def judge_connections(run: observed) -> list[str]:
    """Prints how many connections were opened and how much of the bodies they sent."""
    failures = []
    connected, sent = run.seen.get("connected"), run.seen.get("sent")
    print("figures:")
    print(f"  descriptor limit {run.limit}: {run.bodies:,} body connections (Content-Length "
          f"{BODY_LENGTH}, all but the last byte sent) and {SLOW_HEADS:,} slow heads wanted")
    if connected:
        print(f"  opened {connected['bodies']:,} body connections and {connected['slow']:,} slow "
              f"heads in {connected['seconds']} s (service memory then "
              f"{mib(connected['rss_kib'])}, no body byte sent yet); connect failures: "
              f"{connected['failures'] or 'none'}")
        if connected["bodies"] + connected["slow"] < run.bodies + SLOW_HEADS:
            failures.append(f"opened {connected['bodies'] + connected['slow']:,} of "
                            f"{run.bodies + SLOW_HEADS:,} connections: {connected['failures']}")
    if sent:
        quiet = run.phase_seconds.get("until quiet")
        print(f"  bodies: {sent['bytes'] / MiB:,.0f} MiB sent in {sent['seconds']} s "
              f"({sent['why']}), then held; "
              + ("no checks" if quiet is None else
                 f"the service was quiet {quiet:.1f} s later" if quiet < QUIET_LIMIT else
                 f"the service was still busy {QUIET_LIMIT:g} s later"))
    return failures


def judge_memory(run: observed) -> list[str]:
    """The peak under the limit, and the memory back near idle after the close."""
    falling = run.phase_seconds["memory falling"]
    print(f"  service resident memory: idle {mib(run.idle_kib)}, peak {mib(run.peak)} (limit "
          f"{mib(RSS_LIMIT_KIB)}), {mib(run.after) if run.after else 'gone'} "
          f"{falling:.1f} s after the close (allowed: "
          f"{mib(run.idle_kib + run.allowed)}; the service then had {run.descriptors} descriptors "
          "open)")
    memory = []
    if run.over.is_set() or run.peak > RSS_LIMIT_KIB:
        when = "while the connections were held" if "sent" in run.seen else \
            "while the bodies were sent"
        sent_bytes = run.seen.get("closed", {}).get("bytes", 0)
        memory.append(f"the service's resident memory reached {mib(run.peak)}, over the "
                      f"{mib(RSS_LIMIT_KIB)} limit, {when} "
                      f"({run.phase_seconds['until held']:.1f} s in, {sent_bytes / MiB:,.0f} MiB "
                      "of bodies sent)" + ("; the run stopped there" if run.over.is_set() else ""))
    if run.after is not None and run.after > run.idle_kib + run.allowed:
        memory.append(f"{falling:.0f} s after the hostile connections closed the service still "
                      f"held {mib(run.after)}, over idle {mib(run.idle_kib)} + "
                      f"{mib(run.allowed)}")
    return judged("resident memory", memory)


def judge_answers(run: observed) -> list[str]:
    """What the hostile connections were answered, the good token checks, and the service's
    life."""
    failures = []
    closed = run.seen.get("closed")
    if closed:
        print(f"  hostile connections (closed: {closed['stop']}): "
              + "; ".join(f"{k}: {v:,}" for k, v in sorted(closed["outcomes"].items())))
        unexpected = {k: v for k, v in closed["outcomes"].items() if "unexpected" in k}
        if unexpected:
            failures.append(f"hostile connections got answers other than 503 or 408: {unexpected}")
    else:
        failures.append("the hostile clients' process did not report how it closed")
    if run.held_checks:
        figures, slow = compare_latency(run.twin_checks, run.held_checks, CHECK_FACTOR,
                                        CHECK_FLOOR)
        print(f"  good token check: {len(run.held_checks)} while held, each beside one against "
              "the idle twin; " + "; ".join(figures))
        failures += judged("latency", slow)
    else:
        print("  good token check: none while held")
        if not run.over.is_set():
            failures.append("the connections were never held, so the good token check never ran")
    if run.wrong:
        failures.append(f"{len(run.wrong)} good token checks answered wrongly, first: "
                        f"{run.wrong[0]}")
    if not run.alive:
        failures.append(f"the service died (status {run.returncode}); its console: "
                        f"{run.console[0][-500:]!r} {error_text(run.console[1])}")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--hostile", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hostile:
        return run_hostile(*args.hostile)

    limit = descriptor_limit()
    bodies = limit - SLOW_HEADS - FD_RESERVE
    if unjudged("resident memory") is not None:
        bodies = min(bodies, SANITIZED_BODIES)
    if bodies < MIN_BODIES:
        print(f"the descriptor limit ({limit}) leaves room for {bodies} body connections; "
              f"this run needs {MIN_BODIES}")
        return 1
    run = observed(limit=limit, bodies=bodies)
    observe(run)
    failures = judge_connections(run) + judge_memory(run) + judge_answers(run)
    return harness.verdict(failures, "passed")


if __name__ == "__main__":
    sys.exit(main())
