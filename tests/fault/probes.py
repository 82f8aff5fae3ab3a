"""What the fault runs share: a well-formed token check on a fresh connection, the comparison
of its latency with a baseline measured in the same run, and the service's resident memory."""

import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402  (scripted key service and the runner of the real binary)

USER = "alice"


def check_request(key: bytes) -> bytes:
    """A POST /validate_token with a good token for USER, signed with `key`."""
    body = json.dumps({"token": harness.mint(key, user=USER, exp=int(time.time()) + 3600)})
    return (b"POST /validate_token HTTP/1.1\r\nHost: localhost:8080\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
            + body.encode())


def probe_once(request: bytes, expected: bytes = USER.encode(), timeout: float = 2.0):
    """(seconds, None) for a 200 answer with body `expected` on a fresh connection, else
    (seconds, what came instead)."""
    start = time.perf_counter()
    try:
        with socket.create_connection((harness.SERVICE_HOST, harness.SERVICE_PORT),
                                      timeout=timeout) as s:
            s.sendall(request)
            data = b""
            while not harness.split_answer(data):
                part = s.recv(65536)
                if not part:
                    break
                data += part
    except (OSError, ValueError) as e:
        return time.perf_counter() - start, f"{type(e).__name__}: {e}"
    took = time.perf_counter() - start
    if not data.startswith(b"HTTP/1.1 200 ") or not data.endswith(b"\r\n\r\n" + expected):
        return took, repr(data[:200])
    return took, None


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * q))]


def compare_latency(idle, loaded, factor, floor):
    """The figures of the checks' latencies, idle and under load, and a failure for each of the
    median and the 90th percentile that is over `factor` times its idle value plus `floor`."""
    figures, failures = [], []
    for name, q in (("median", 0.5), ("p90", 0.9)):
        base, under = quantile(idle, q), quantile(loaded, q)
        figures.append(f"{name} {base * 1000:.1f} ms idle, {under * 1000:.1f} ms under load")
        if under > factor * base + floor:
            failures.append(f"the {name} of the checks' latency under load, {under * 1000:.1f} ms, "
                            f"is over {factor:g} x the idle {base * 1000:.1f} ms + "
                            f"{floor * 1000:.0f} ms")
    figures.append(f"p99 {quantile(loaded, 0.99) * 1000:.1f} ms and worst "
                   f"{max(loaded) * 1000:.1f} ms under load")
    return figures, failures


def rss_kib(pid):
    """The VmRSS of process `pid` in KiB, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    """The processor time process `pid` has used so far (user and system), or None once it has
    gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
