"""What the fault runs share: a well-formed token check on a fresh connection, an idle twin of
the service for a baseline measured beside the run, the comparison of the checks' latency with
that baseline, the service's resident memory, and which of those figures a sanitizer build
changes by design.

Run as a script, this is the twin's side (see idle_twin)."""

import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402  (scripted key service and the runner of the real binary)

USER = "alice"
# Starts a command in a network namespace of its own (the one way the tests get one).
ISOLATED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                        "isolated.py")

# The sanitizers the service under test was built with (CMake's VT_SANITIZE, which
# tests/CMakeLists.txt hands to the tests): "", "address,undefined" or "thread".
SANITIZE = os.environ.get("VT_SANITIZE", "")
# Why a sanitizer changes a figure by design, so that the runs measure and print it but do not
# fail on it. What the service answers, that it stays alive, its deadlines and its exit status
# stay judged: a sanitizer's report ends the process (abort_on_error, halt_on_error), which the
# runs see as the service dying. Latency stays judged under AddressSanitizer: the idle twin is
# the same build, slowed alike. (Under ThreadSanitizer only the drain runs, which judges
# neither figure.)
UNJUDGED = {
    "address": {
        "resident memory": "AddressSanitizer's allocator keeps freed memory in quarantine and "
                           "adds shadow memory and redzones to every block",
    },
}


def unjudged(figure: str):
    """Why this build's sanitizers change `figure` ("resident memory" or "latency") by design,
    or None when it is judged."""
    for sanitizer in filter(None, SANITIZE.split(",")):
        why = UNJUDGED.get(sanitizer, {}).get(figure)
        if why:
            return why
    return None


def judged(figure: str, failures: list) -> list:
    """`failures`, which are about `figure`; none where this build's sanitizers change it by
    design, after printing that it is not judged, why, and what it would have failed."""
    why = unjudged(figure)
    if why is None:
        return failures
    print(f"  {figure} not judged: {why}"
          + (f" (unjudged: {'; '.join(failures)})" if failures else ""))
    return []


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


SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                   b"WARNING: ThreadSanitizer")


def sanitizer_report(stderr: bytes) -> str:
    """The first lines of a sanitizer's report in the service's standard error (the kind of
    fault and where it was found), or ''."""
    starts = [stderr.find(m) for m in SANITIZER_MARKS if m in stderr]
    if not starts:
        return ""
    lines = stderr[min(starts):].decode(errors="replace").splitlines()
    return "\n".join(lines[:14])


def error_text(stderr: bytes) -> str:
    """What a service that died wrote to its standard error: its sanitizer report where there
    is one, else the end."""
    return sanitizer_report(stderr) or stderr[-2000:].decode(errors="replace")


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


# ---------------------------------------------------------------- an idle twin of the service

class idle_twin:
    """A second copy of the service, started as the first one is (the same binary and launcher)
    but in a network namespace of its own, where the fixed ports are free, and never loaded.
    Checks against it, taken in turn with the checks against the loaded service, are a baseline
    that whatever else runs on the machine slows as much. Its checks run in a helper process in
    that namespace, which starts the twin and its key service and ends them when told (or when
    this process goes away)."""

    def __init__(self, key: bytes, timeout: float):
        self.proc = subprocess.Popen([sys.executable, ISOLATED, "--strict", sys.executable,
                                      os.path.abspath(__file__), str(timeout)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write(key.hex() + "\n")
        self.proc.stdin.flush()
        ready = self.proc.stdout.readline()
        if ready != "ready\n":
            self.stop()
            raise RuntimeError(f"the idle twin of the service did not start ({ready!r}; see its "
                               "standard error); it needs a network namespace of its own")

    def check(self):
        """(seconds, None) or (seconds, what came instead), as probe_once."""
        try:
            self.proc.stdin.write("check\n")
            self.proc.stdin.flush()
        except OSError:
            pass  # the helper has ended; the read below says so
        line = self.proc.stdout.readline()
        if not line:
            return 0.0, "the idle twin's helper has ended"
        took, error = json.loads(line)
        return took, error

    def stop(self):
        """Ends the helper, which ends the twin and its key service first."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.terminate()  # it still ends the twin on the way out
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def serve_twin(timeout: float) -> int:
    """The helper's side of idle_twin, inside its namespace: reads the key (hex) from its first
    line of input, starts the key service and the service, writes "ready", then answers each
    further line with one check as JSON, until its input ends."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    key = bytes.fromhex(sys.stdin.readline().strip())
    request = check_request(key)
    keys = harness.key_service(harness.key_answer(body=key))
    svc = None
    try:
        svc = harness.service()
        svc.wait_healthy()
        print("ready", flush=True)
        for _ in sys.stdin:
            print(json.dumps(probe_once(request, timeout=timeout)), flush=True)
    finally:
        if svc is not None:
            svc.kill()
        keys.stop()
    return 0


if __name__ == "__main__":
    sys.exit(serve_twin(float(sys.argv[1])))
