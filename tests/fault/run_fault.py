#!/usr/bin/env python3
"""A bounded fault-and-load test of the real service, on loopback only.

    VT_BINARY=build/.../validate_token tests/fault/run_fault.py

While one process keeps the service busy with hostile clients (slow heads, thousands of idle
connections, oversized bodies and heads, deeply nested JSON, a huge token, random garbage),
this process sends a well-formed token check every 100 ms on a fresh connection, each beside
the same check against an idle twin of the service (see probes.idle_twin), and samples the
service's resident memory every 100 ms; it reports that memory also while only the idle
connections are open, before the other hostile clients start. It fails when a check is answered
wrongly, when the checks are much slower than those against the twin (at the median or the 90th
percentile), when the service dies, when its memory goes over 128 MiB, or when a hostile client
does not get the answer the service owes it (413, 431, 400, 401, or being cut off in time). The
whole run stops by itself after about 100 s and ends everything it started.

Against a sanitizer build (VT_SANITIZE) every hostile client still runs and every answer is
judged; the figures the sanitizer changes by design are printed but not judged (probes.judged).
"""

import argparse
import asyncio
import json
import os
import random
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402  (scripted key service and the runner of the real binary)
from probes import (check_request, compare_latency, error_text, idle_twin,  # noqa: E402
                    judged, probe_once, rss_kib)

HOST, PORT = harness.SERVICE_HOST, harness.SERVICE_PORT
MiB = 1 << 20
MAX_BODY = 1 * MiB  # the service's request body limit

LOAD_SECONDS = 95.0  # covers the deadlines below of the slow and idle clients, with margin
PROBE_EVERY = 0.1
# Under load, the median and the 90th percentile of the checks' latency may be at most this many
# times those of the same checks against the idle twin, taken in turn with them, plus this
# floor. Whatever else runs on the machine slows both alike, but only the loaded service shares
# its cores with the hostile clients' process (about a core of the two this machine has), so a
# healthy service is several times slower than its twin and single checks wait a scheduler slice
# or two (the floor). A service whose loop a hostile client holds up, or that starves new
# connections, makes most checks wait tens of milliseconds to seconds. A check that gets no
# answer within PROBE_TIMEOUT counts as that slow; any other failure of a check is a wrong answer.
PROBE_FACTOR = 10.0
PROBE_FLOOR = 0.025
PROBE_TIMEOUT = 5.0
RSS_LIMIT_KIB = 128 * 1024
HEAD_DEADLINE = 60.0  # the service cuts off a connection whose head has not arrived by then
IDLE_DEADLINE = 75.0  # ... and a keep-alive connection that sends no further request
CUT_MARGIN = 15.0  # ... and may take this much longer (its sweep, a busy machine)

IDLE_CLIENTS = 10_000  # every second one sends one request first, then stays idle (keep-alive)
CROWD_SECONDS = 1.5  # the idle connections are held alone this long before the others start
IDLE_REQUEST = b"GET /healthz HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"
SLOW_CLIENTS = 1_000  # half send a head that fits in the deadline, half one that cannot
GARBAGE_CLIENTS = 300

# A head that takes 49 s at one byte a second, and one that would take 100 s.
SLOW_SHORT = b"GET /healthz HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"
SLOW_LONG = b"GET /healthz HTTP/1.1\r\nHost: localhost:8080\r\nX-Slow: " + b"s" * 49 + b"\r\n\r\n"


def raise_open_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# ---------------------------------------------------------------- hostile clients (own process)

async def read_answer(reader, timeout):
    """(status, body) of one answer, or (None, b"") when the connection ends first."""
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        return None, b""
    status, length = harness.answer_head(head[:-4])
    try:
        body = await asyncio.wait_for(reader.readexactly(length), timeout)
    except (asyncio.IncompleteReadError, ConnectionError):
        body = b""
    return status, body


async def closed_soon(reader, timeout=3.0) -> bool:
    """True when the service ends the connection within `timeout`."""
    try:
        while True:
            if not await asyncio.wait_for(reader.read(65536), timeout):
                return True
    except ConnectionError:
        return True
    except asyncio.TimeoutError:
        return False


async def hold(reader, start, end):
    """Waits until the service closes the connection or `end`; returns (seconds until the
    close or None, status of any answer it sent first)."""
    status, seen = None, b""
    try:
        while True:
            data = await asyncio.wait_for(reader.read(65536), max(0.0, end - time.monotonic()))
            if not data:
                break
            seen += data
    except (ConnectionError, asyncio.TimeoutError) as e:
        if isinstance(e, asyncio.TimeoutError):
            return None, status
    if seen.startswith(b"HTTP/1.1 "):
        status = int(seen[9:12])
    return time.monotonic() - start, status


async def connect(stats):
    """A connection to the service, or None after recording why it failed."""
    try:
        return await asyncio.open_connection(HOST, PORT, limit=MiB)
    except OSError as e:
        stats.append(("connect failed", type(e).__name__))
        return None


async def idle_client(stats, end, gate, connected, keep_alive):
    """A connection that sends nothing, or (`keep_alive`) one request and then nothing; records
    how long after that the service cut it off."""
    kind = "keep-alive" if keep_alive else "no request"
    async with gate:
        connection = await connect(stats)
        if connection is not None and keep_alive:
            connection[1].write(IDLE_REQUEST)
            first, _ = await read_answer(connection[0], 10.0)
    connected()
    if connection is None:
        return
    reader, writer = connection
    if keep_alive and first != 200:
        writer.close()
        stats.append((f"answered {first} to its one request", None, None, kind))
        return
    start = time.monotonic()
    closed_after, status = await hold(reader, start, end)
    writer.close()
    stats.append(("cut", closed_after, status, kind) if closed_after is not None
                 else ("open", None, None, kind))


async def slow_client(stats, end, head, delay):
    await asyncio.sleep(delay)
    connection = await connect(stats)
    if connection is None:
        return
    reader, writer = connection
    start = time.monotonic()
    answer = asyncio.ensure_future(read_answer(reader, end - start))
    sent = 0
    try:
        for i in range(len(head)):
            if answer.done():
                break
            writer.write(head[i:i + 1])
            await writer.drain()
            sent += 1
            await asyncio.sleep(1.0)
    except ConnectionError:
        pass
    try:
        status, body = await answer
    except asyncio.TimeoutError:
        status, body = None, b""
    closed = status is None or await closed_soon(reader, 1.0)
    writer.close()
    stats.append((status, round(time.monotonic() - start, 1), sent == len(head), closed))


def parse_answer(data: bytes):
    """(status, body) of the first complete answer in `data`, or (None, b"")."""
    answer = harness.split_answer(data)
    return answer[:2] if answer else (None, b"")


def big_client(name, head, body_chunks, expect_status, expect_body, early):
    """Sends `head` then `body_chunks` while a thread reads; records the answer, how much had
    been sent when it came, and whether the service closed the connection afterwards. Plain
    sockets, because an asyncio stream drops what it has buffered once a reset arrives."""
    start = time.monotonic()
    got, closed = [b""], threading.Event()
    s = socket.create_connection((HOST, PORT), timeout=30)

    def read():
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                got[0] += data
        except OSError:
            pass
        closed.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    sent, total = 0, len(head) + sum(len(p) for p in body_chunks)
    try:
        for piece in [head] + body_chunks:
            if parse_answer(got[0])[0] is not None:
                break
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    was_closed = closed.wait(3.0)
    try:
        s.shutdown(socket.SHUT_RDWR)  # wakes the reader on a connection that stays open
    except OSError:
        pass
    reader.join()
    s.close()
    status, body = parse_answer(got[0])
    # A refused body or head ends the connection; a JSON or token failure is an ordinary
    # answer on a connection that stays open.
    refused = expect_status in (413, 431)
    ok = status == expect_status and body.startswith(expect_body) and \
        (not refused or was_closed) and (not early or sent < total)
    return {"name": name, "status": status, "body": body[:80].decode("latin-1"),
            "sent_bytes": sent, "closed": was_closed,
            "seconds": round(time.monotonic() - start, 2), "ok": ok,
            "expected": f"{expect_status} {expect_body.decode()!r}"
                        + (", before the whole body is sent" if early else "")}


def big_cases():
    """The oversized and hostile single requests: (name, head, body pieces, status, body,
    whether the answer must come before the whole body is sent)."""
    def post(body_len, extra=b""):
        return (b"POST /validate_token HTTP/1.1\r\nHost: localhost:8080\r\n" + extra
                + b"Content-Length: %d\r\n\r\n" % body_len)

    block = b"x" * (64 * 1024)
    huge = 64 * MiB
    nested = b'{"token":' + b"[" * 100_000 + b"]" * 100_000 + b"}"
    dots = b'{"token":"' + b"." * 100_000 + b'"}'
    under = b'{"token":"' + b"." * (MAX_BODY - 1 - 12) + b'"}'
    segments = b"Token invalidtoken contains an invalid number of segments"

    piece = b"%x\r\n" % len(block) + block + b"\r\n"
    chunked = [piece] * (huge // len(block)) + [b"0\r\n\r\n"]

    return [
        ("64 MiB body, Content-Length", post(huge), [block] * (huge // len(block)),
         413, b"request body too large", True),
        ("64 MiB body, chunked", b"POST /validate_token HTTP/1.1\r\nHost: localhost:8080\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n", chunked, 413, b"request body too large",
         True),
        ("2 MB header", b"GET /healthz HTTP/1.1\r\nHost: localhost:8080\r\nX-Big: ",
         [b"h" * (64 * 1024) for _ in range(32)] + [b"\r\n\r\n"], 431, b"", False),
        ("100,000 nested brackets", post(len(nested)), [nested], 400,
         b"JSON format is invalid", False),
        ("100,000 dots as the token", post(len(dots)), [dots], 401, segments, False),
        ("dots up to 1 byte under the body limit", post(len(under)), [under], 401, segments,
         False),
    ]


async def garbage_client(rng, stats):
    data = rng.randbytes(rng.randint(1, 16384))
    try:
        reader, writer = await asyncio.open_connection(HOST, PORT, limit=MiB)
    except OSError:
        stats.append("connect failed")
        return
    try:
        writer.write(data)
        await writer.drain()
        got = await asyncio.wait_for(reader.read(65536), 0.5)
        stats.append(f"answered {got[9:12].decode('latin-1')}" if got.startswith(b"HTTP/1.1 ")
                     else "closed without answer" if not got else "answered non-HTTP")
    except asyncio.TimeoutError:
        stats.append("no answer in 0.5 s (we closed)")
    except ConnectionError:
        stats.append("reset")
    writer.close()


async def load(seconds):
    start = time.monotonic()
    end = start + seconds
    idle, slow, big, garbage = [], [], [], []
    gate = asyncio.Semaphore(256)  # connects in flight; the listen backlog is finite
    attempts, crowd = [0], asyncio.Event()

    def connected():
        attempts[0] += 1
        if attempts[0] == IDLE_CLIENTS:
            crowd.set()

    tasks = [asyncio.ensure_future(idle_client(idle, end, gate, connected, i % 2 == 1))
             for i in range(IDLE_CLIENTS)]
    # The idle crowd alone for a moment, so that the other process can read the service's
    # memory with nothing but idle connections open.
    try:
        await asyncio.wait_for(crowd.wait(), 30)
    except asyncio.TimeoutError:
        pass  # reported below as idle connections that never opened
    crowd_window = [time.monotonic(), time.monotonic() + CROWD_SECONDS]
    await asyncio.sleep(CROWD_SECONDS)
    for i in range(SLOW_CLIENTS):
        head = SLOW_SHORT if i % 2 == 0 else SLOW_LONG
        tasks.append(asyncio.ensure_future(slow_client(slow, end, head, i / SLOW_CLIENTS)))

    async def hostile():
        await asyncio.sleep(5.0)  # once the crowd is in place
        big.extend(await asyncio.gather(*(asyncio.to_thread(big_client, *c)
                                          for c in big_cases())))

    async def garbage_stream():
        rng = random.Random(20240601)
        for _ in range(GARBAGE_CLIENTS):
            await garbage_client(rng, garbage)
            await asyncio.sleep(0.2)

    tasks += [asyncio.ensure_future(hostile()), asyncio.ensure_future(garbage_stream())]
    await asyncio.wait(tasks, timeout=seconds + 15)
    for t in tasks:
        t.cancel()
    return {"idle": idle, "slow": slow, "big": big, "garbage": garbage, "crowd": crowd_window}


def run_load(seconds):
    raise_open_file_limit()
    results = asyncio.run(load(seconds))
    json.dump(results, sys.stdout)
    return 0


# ---------------------------------------------------------------- the checks (this process)

def report_crowd(hostile, idle_kib, rss):
    """The service's memory while the idle connections were open and nothing else was."""
    start, end = hostile["crowd"]
    held = [kib for t, kib in rss if start + 0.3 <= t <= end]
    opened = sum(1 for r in hostile["idle"] if r[0] in ("cut", "open"))
    if held and opened:
        kib = statistics.median(held)
        print(f"  service resident memory with {opened:,} idle connections open (half of them "
              "keep-alive after one request): "
              f"{kib / 1024:.1f} MiB, {(kib - idle_kib) / opened:.2f} KiB per connection "
              f"above idle")


def report_idle(rows, failures):
    cut = [r for r in rows if r[0] == "cut"]
    others = [r for r in rows if r[0] != "cut"]
    deadline = {"no request": HEAD_DEADLINE, "keep-alive": IDLE_DEADLINE}
    late = [r for r in cut if r[1] > deadline[r[3]] + CUT_MARGIN]
    for kind in deadline:
        mine = [r for r in cut if r[3] == kind]
        statuses = sorted({str(r[2]) for r in mine})
        if mine:
            print(f"  idle, {kind}: {len(mine)} cut off by the service after "
                  f"{min(r[1] for r in mine):.1f}-{max(r[1] for r in mine):.1f} s "
                  f"(answer sent first: {', '.join(statuses)})")
    print(f"  idle: {len(rows)} opened; {len(others)} other: {sorted({r[0] for r in others})}")
    if len(rows) < IDLE_CLIENTS or others or late:
        failures.append(f"idle connections: {len(rows)} of {IDLE_CLIENTS} reported, "
                        f"{len(others)} not cut off by the end, {len(late)} cut off late")


def report_slow(rows, failures):
    def count(what):
        groups = {}
        for r in what:
            key = f"status {r[0]}" + (" then closed" if r[3] else " and kept open")
            key += ", whole head sent" if r[2] else ", head cut short"
            groups.setdefault(key, []).append(r[1])
        return "; ".join(f"{len(v)} x {k} after {min(v)}-{max(v)} s"
                         for k, v in sorted(groups.items()))
    short = [r for r in rows if r[2] and r[0] == 200]
    cut = [r for r in rows if not r[2]]
    print(f"  slow: {len(rows)} clients at one byte a second: {count(rows)}")
    # Each line of a head takes the parser a step further; none may extend the deadline.
    late = [r for r in cut if r[1] > HEAD_DEADLINE + 3.0]
    if len(short) != SLOW_CLIENTS // 2 or len(cut) != SLOW_CLIENTS // 2 or late:
        failures.append(f"slow clients: {len(short)} heads of 49 bytes answered 200 (want "
                        f"{SLOW_CLIENTS // 2}), {len(cut)} heads of 100 bytes cut off "
                        f"(want {SLOW_CLIENTS // 2}), {len(late)} of them after more than "
                        f"{HEAD_DEADLINE + 3.0:.0f} s")


@dataclass
class observed:
    """What one run saw of the service, for the verdict; memory in KiB."""
    latencies: list = field(default_factory=list)  # seconds each check under load took
    baseline: list = field(default_factory=list)  # ... and each beside it against the twin
    wrong: list = field(default_factory=list)  # checks answered wrongly
    timeouts: list = field(default_factory=list)  # checks unanswered within PROBE_TIMEOUT
    rss: list = field(default_factory=list)  # (time, KiB) of the service under load
    died: list = field(default_factory=list)  # the service's exit status, where it ended
    idle_kib: float = 0
    hostile: dict | None = None  # what the hostile clients' process reported
    console: tuple = (b"", b"")


def check(run: observed, request: bytes, into: list, when: str, against=None):
    """One check against the service, or against `against` (the twin); one unanswered within
    PROBE_TIMEOUT counts as that slow."""
    took, error = against.check() if against else probe_once(request, timeout=PROBE_TIMEOUT)
    if error and error.startswith("TimeoutError"):
        run.timeouts.append(when)
        took, error = max(took, PROBE_TIMEOUT), None
    into.append(took)
    if error:
        run.wrong.append(f"{when}: {error}")


def sample_memory(run: observed, svc: harness.service, stop: threading.Event):
    """Samples the service's memory every PROBE_EVERY until `stop`, or until it ends."""
    while not stop.wait(PROBE_EVERY):
        kib = rss_kib(svc.proc.pid)
        if kib is not None:
            run.rss.append((time.monotonic(), kib))
        if svc.proc.poll() is not None:
            run.died.append(svc.proc.returncode)
            return


def check_during_load(run: observed, request: bytes, twin: idle_twin, loader: subprocess.Popen):
    """A check every PROBE_EVERY while the hostile process runs, each beside one against the
    twin."""
    next_probe = time.monotonic()
    while loader.poll() is None and not run.died:
        pair = [(run.latencies, f"at {len(run.latencies) * PROBE_EVERY:.1f} s", None),
                (run.baseline, "against the idle twin", twin)]
        # Which goes first alternates, so neither is always the one after a pause.
        for into, when, against in pair[::1 if len(run.latencies) % 2 else -1]:
            check(run, request, into, when, against)
        next_probe += PROBE_EVERY
        time.sleep(max(0.0, next_probe - time.monotonic()))


def observe(run: observed):
    """Starts the key service, the service, its idle twin and the hostile clients' process, and
    records in `run` how the service answers and what memory it takes meanwhile; ends
    everything it started."""
    key = os.urandom(32)
    request = check_request(key)
    keys = harness.key_service(harness.key_answer(body=key))
    svc, loader, twin = None, None, None
    stop = threading.Event()
    try:
        svc = harness.service()
        svc.wait_healthy()
        twin = idle_twin(os.urandom(32), PROBE_TIMEOUT)
        check(run, request, [], "before the load")
        time.sleep(1.0)
        run.idle_kib = rss_kib(svc.proc.pid)
        sampler = threading.Thread(target=sample_memory, args=(run, svc, stop), daemon=True)
        sampler.start()
        loader = subprocess.Popen([sys.executable, os.path.abspath(__file__),
                                   "--load", str(LOAD_SECONDS)],
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        output = []
        reader = threading.Thread(target=lambda: output.append(loader.stdout.read()), daemon=True)
        reader.start()
        check_during_load(run, request, twin, loader)
        reader.join(timeout=30)
        stop.set()
        sampler.join()
        run.hostile = json.loads(output[0]) if output and output[0] else None
    finally:
        stop.set()
        if loader is not None and loader.poll() is None:
            loader.kill()
            loader.wait()
        if twin is not None:
            twin.stop()
        if svc is not None:
            if svc.proc.poll() is not None and not run.died:
                run.died.append(svc.proc.returncode)
            run.console = svc.kill()
        keys.stop()


def judge_service(run: observed) -> list[str]:
    """The checks' answers and latency, the service's memory, and its life."""
    figures, slow = compare_latency(run.baseline, run.latencies, PROBE_FACTOR, PROBE_FLOOR)
    print("figures:")
    print(f"  probe: {len(run.latencies)} checks under load, each beside one against the idle "
          f"twin; {len(run.wrong)} wrong, {len(run.timeouts)} unanswered in {PROBE_TIMEOUT:g} s; "
          + "; ".join(figures))
    failures = judged("latency", slow)
    peak = max((kib for _, kib in run.rss), default=0)
    print(f"  service resident memory: idle {run.idle_kib / 1024:.1f} MiB, peak "
          f"{peak / 1024:.1f} MiB over {len(run.rss)} samples")
    if run.wrong:
        failures.append(f"{len(run.wrong)} checks answered wrongly, first: {run.wrong[0]}")
    failures += judged("resident memory", [f"resident memory reached {peak / 1024:.1f} MiB"]
                       if peak > RSS_LIMIT_KIB else [])
    if run.died:
        failures.append(f"the service died (status {run.died[0]}); its standard error: "
                        f"{error_text(run.console[1])}")
    return failures


def report_big(rows, failures):
    for b in rows:
        print(f"  {b['name']}: {b['status']} {b['body']!r}, closed={b['closed']}, "
              f"{b['sent_bytes']} bytes sent by the answer, {b['seconds']} s")
        if not b["ok"]:
            failures.append(f"{b['name']}: expected {b['expected']}, got {b['status']} "
                            f"{b['body']!r} closed={b['closed']}")
    if len(rows) != len(big_cases()):
        failures.append(f"only {len(rows)} of the oversized clients finished")


def report_garbage(rows):
    counts = {}
    for g in rows:
        counts[g] = counts.get(g, 0) + 1
    print(f"  garbage: {len(rows)} connections: "
          + ", ".join(f"{v} {k}" for k, v in sorted(counts.items())))


def judge_hostile(run: observed) -> list[str]:
    """What each kind of hostile client saw."""
    failures = []
    if run.hostile is None:
        failures.append("the hostile clients' process reported nothing")
        return failures
    report_crowd(run.hostile, run.idle_kib, run.rss)
    report_idle(run.hostile["idle"], failures)
    report_slow(run.hostile["slow"], failures)
    report_big(run.hostile["big"], failures)
    report_garbage(run.hostile["garbage"])
    return failures


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--load", type=float, help=argparse.SUPPRESS)  # the hostile process
    args = parser.parse_args()
    if args.load:
        return run_load(args.load)

    fds = raise_open_file_limit()
    if fds < IDLE_CLIENTS + SLOW_CLIENTS + 100:
        print(f"the open-file limit ({fds}) is too low for {IDLE_CLIENTS} idle connections")
        return 1
    run = observed()
    observe(run)
    return harness.verdict(judge_service(run) + judge_hostile(run), "passed")


if __name__ == "__main__":
    sys.exit(main())
