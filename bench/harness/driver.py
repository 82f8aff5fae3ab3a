#!/usr/bin/env python3
"""Side-by-side load test of validate_token against nginx answering a fixed 200 "alice".

Starts the development key service (a temporary key file), the service on port 8080 and two
nginx references (one and two workers, ports 8081 and 8082, their own configuration in a
temporary folder); drives each in turn with wrk, round after round, then the service and
nginx with one worker in back-to-back pairs for their tail latency; samples CPU time and
resident memory from /proc; holds 10,000 idle keep-alive connections to the service; runs the
micro-benchmarks when they are built; writes bench/results/results.md, throughput.png and the
raw numbers under bench/results/raw/. Everything it starts it stops, also on Ctrl-C or error.

Traffic goes to 127.0.0.1 only. Normally run through scripts/bench.sh, which builds first:

    driver.py --service BIN [--micro BIN] [--quick] [--rounds N] [--pairs N] [--command TEXT]
"""

import argparse
import csv
import datetime
import http.client
import json
import os
import platform
import re
import resource
import secrets
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HARNESS = Path(__file__).resolve().parent
REPO = HARNESS.parents[1]
RESULTS = REPO / "bench" / "results"
RAW = RESULTS / "raw"

sys.path.insert(0, str(REPO / "tools"))
import mint_token  # noqa: E402  (the repository's own token minting tool)

LOOPBACK = "127.0.0.1"
SERVICE_PORT = 8080  # fixed in the service
KEY_SERVICE_PORT = 5167  # fixed in the service
KEY_PATH = "/vandrelle/external_key"
SERVICE = "validate_token"
# name -> (port, worker_processes)
NGINX = {"nginx-1w": (8081, 1), "nginx-2w": (8082, 2)}
SERVERS = [SERVICE, *NGINX]
PORTS = {SERVICE: SERVICE_PORT, **{name: port for name, (port, _) in NGINX.items()}}
# (script, connections); the same order in every round
LOADS = [("valid", 50), ("valid", 100), ("mix", 50), ("mix", 100)]

# Cores: wrk gets the first core this process may use and the servers the others, so the load
# generator never competes with the server it measures (--shared-cores turns this off). The
# service runs one event loop per core it may use, nginx as many workers as configured.
CORES = {"load": None, "servers": None}


def split_cores(shared: bool) -> None:
    cpus = sorted(os.sched_getaffinity(0))
    if not shared and len(cpus) >= 2:
        CORES["load"], CORES["servers"] = {cpus[0]}, set(cpus[1:])


def pin(role: str):
    """A preexec_fn that keeps a child on the cores of `role`, or None when cores are shared."""
    cpus = CORES[role]
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
# Paired p99 runs: tail latency on a shared machine swings from run to run, so beside the
# rounds the service and nginx-1w also run back to back many times, in alternating order, at
# the load of the p99 target; a sign count over the pairs says who has the shorter tail.
PAIR_LOAD = ("valid", 100)
PAIR_REFERENCE = "nginx-1w"
PAIR_SECONDS = 2

IDLE_CONNECTIONS = 10_000
# The deployment unit gives the service this many file descriptors (LimitNOFILE).
SERVICE_NOFILE = 65536
CLK_TCK = os.sysconf("SC_CLK_TCK")
MIB = 1024 * 1024


class stopped(Exception):
    """Raised by the signal handlers so that the cleanup in main() runs."""


def log(text: str) -> None:
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes we start

class children:
    """Every process the driver starts, each in its own process group, stopped in reverse."""

    def __init__(self):
        self.started: list[tuple[str, subprocess.Popen]] = []

    def start(self, name: str, argv: list[str], **kwargs) -> subprocess.Popen:
        process = subprocess.Popen(argv, start_new_session=True, stdin=subprocess.DEVNULL, **kwargs)
        self.started.append((name, process))
        return process

    def stop_all(self) -> None:
        for name, process in reversed(self.started):
            if process.poll() is not None:
                continue
            try:
                # The group is the one made for this child: nginx workers go with their master.
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                log(f"{name} did not stop within 5 s; killing it")
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait(timeout=5)
        self.started.clear()


def port_in_use(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((LOOPBACK, port)) == 0


def http_get(port: int, path: str, timeout: float = 1.0) -> tuple[int, bytes]:
    connection = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def http_post(port: int, path: str, body: bytes, timeout: float = 2.0) -> tuple[int, bytes]:
    connection = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
    try:
        connection.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def wait_until_ready(name: str, process: subprocess.Popen, port: int, path: str,
                     log_file: Path, seconds: float = 15.0) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{name} exited with status {process.returncode} before answering;"
                               f" its output:\n{log_file.read_text(errors='replace')}")
        try:
            status, _ = http_get(port, path)
            if status == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"{name} did not answer GET {path} on port {port} within {seconds:.0f} s")


# ---------------------------------------------------------------- /proc

def cpu_ticks(pids: list[int]) -> int:
    """utime + stime of the processes (all their threads), in clock ticks."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            # The command name may hold spaces; the fields after it are fixed.
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # fields 14 and 15 of proc(5)
    return total


def status_field(pid: int, name: str) -> int:
    """A numeric field of /proc/<pid>/status (VmRSS in kB, Threads)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {name} in /proc/{pid}/status")


def rss_kib(pid: int) -> int:
    return status_field(pid, "VmRSS")


def process_tree(root: int) -> list[int]:
    """`root` and its direct children (an nginx master and its workers)."""
    pids = [root]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if ppid == root:
            pids.append(int(entry))
    return pids


class rss_sampler:
    """Samples a process's VmRSS every 100 ms on a thread and keeps the maximum."""

    def __init__(self, pid: int):
        self.pid, self.max_kib = pid, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.done.is_set():
            try:
                self.max_kib = max(self.max_kib, rss_kib(self.pid))
            except (OSError, RuntimeError):
                return
            self.done.wait(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


# ---------------------------------------------------------------- wrk

UNITS_US = {"us": 1.0, "ms": 1e3, "s": 1e6, "m": 60e6}


def parse_wrk(text: str) -> dict:
    """The figures of wrk's --latency report: requests, req/s, p50/p99 (µs), errors."""

    def find(pattern: str) -> re.Match:
        match = re.search(pattern, text, re.MULTILINE)
        if match is None:
            raise RuntimeError(f"wrk's report has no match for {pattern!r}:\n{text}")
        return match

    requests = int(find(r"^\s*(\d+) requests in ")[1])
    rps = float(find(r"^Requests/sec:\s*([\d.]+)")[1])
    p50 = find(r"^\s*50%\s+([\d.]+)(us|ms|s|m)\s*$")
    p99 = find(r"^\s*99%\s+([\d.]+)(us|ms|s|m)\s*$")
    non_2xx = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", text)
    socket_errors = re.search(
        r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    return {
        "requests": requests,
        "rps": rps,
        "p50_us": float(p50[1]) * UNITS_US[p50[2]],
        "p99_us": float(p99[1]) * UNITS_US[p99[2]],
        "non_2xx": int(non_2xx[1]) if non_2xx else 0,
        "socket_errors": sum(map(int, socket_errors.groups())) if socket_errors else 0,
    }


def run_wrk(port: int, script: str, connections: int, seconds: int, env: dict) -> tuple[dict, str]:
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency",
            "-s", str(HARNESS / f"{script}.lua"), f"http://{LOOPBACK}:{port}/"]
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=seconds + 60,
                          preexec_fn=pin("load"))
    output = done.stdout + done.stderr
    if done.returncode != 0:
        raise RuntimeError(f"wrk failed with status {done.returncode}:\n{output}")
    return parse_wrk(output), output


# ---------------------------------------------------------------- the servers

def start_key_service(procs: children, work: Path) -> Path:
    key_file = work / "signing_key"
    fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(mint_token.b64url(secrets.token_bytes(32)).encode("ascii"))
    log_file = work / "key_service.log"
    with open(log_file, "wb") as out:
        process = procs.start("key service", [sys.executable, str(REPO / "tools" / "key_service.py"),
                                              "--key-file", str(key_file), "--no-create"],
                              stdout=out, stderr=subprocess.STDOUT)
    wait_until_ready("key service", process, KEY_SERVICE_PORT, KEY_PATH, log_file)
    return key_file


def start_service(procs: children, binary: Path, work: Path) -> subprocess.Popen:
    def limits():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        soft = SERVICE_NOFILE if hard == resource.RLIM_INFINITY else min(hard, SERVICE_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        if CORES["servers"]:
            os.sched_setaffinity(0, CORES["servers"])

    log_file = work / "service.log"
    with open(log_file, "wb") as out:
        process = procs.start(SERVICE, [str(binary)], stdout=out, stderr=subprocess.STDOUT,
                              preexec_fn=limits)
    wait_until_ready(SERVICE, process, SERVICE_PORT, "/healthz", log_file)
    return process


def start_nginx(procs: children, name: str, port: int, workers: int, work: Path) -> subprocess.Popen:
    prefix = work / name
    prefix.mkdir(mode=0o755)
    # Workers drop to an unprivileged user when started as root; they must reach the prefix.
    work.chmod(0o755)
    conf = (HARNESS / "nginx.conf.in").read_text()
    for placeholder, value in (("@WORKERS@", str(workers)), ("@PORT@", str(port)),
                               ("@PREFIX@", str(prefix))):
        conf = conf.replace(placeholder, value)
    (prefix / "nginx.conf").write_text(conf)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    log_file = prefix / "console.log"
    with open(log_file, "wb") as out:
        process = procs.start(name, [nginx, "-e", "stderr", "-p", str(prefix),
                                     "-c", str(prefix / "nginx.conf")],
                              stdout=out, stderr=subprocess.STDOUT, preexec_fn=pin("servers"))
    wait_until_ready(name, process, port, "/", log_file)
    return process


def check_answers(tokens: dict) -> tuple[list[str], bool]:
    """Each request of the loads once against each server: the mismatches, and whether the
    service accepted the valid token (without that there is nothing to measure)."""
    cases = [
        (SERVICE, "valid token", "POST", {"token": tokens["VALID"]}, 200, b"alice"),
        (SERVICE, "bad signature", "POST", {"token": tokens["BAD_SIGNATURE"]}, 401,
         b"Token invalidsignature is invalid"),
        (SERVICE, "expired token", "POST", {"token": tokens["EXPIRED"]}, 401,
         b"Token invalidToken is expired"),
        (SERVICE, "malformed JSON", "POST", '{"token": ', 400,
         b"JSON format is invalidunexpected EOF"),
        (SERVICE, "health", "GET", "/healthz", 200, b"OK"),
        *[(name, "valid token", "POST", {"token": tokens["VALID"]}, 200, b"alice")
          for name in NGINX],
    ]
    problems, service_accepts = [], False
    for server, label, method, what, want_status, want_body in cases:
        port = PORTS[server]
        try:
            if method == "GET":
                status, body = http_get(port, what)
            else:
                text = json.dumps(what) if isinstance(what, dict) else what
                status, body = http_post(port, "/validate_token", text.encode())
        except OSError as e:
            problems.append(f"{server}, {label}: {e}")
            continue
        if (status, body) != (want_status, want_body):
            problems.append(f"{server}, {label}: {status} {body[:80]!r}, expected "
                            f"{want_status} {want_body!r}")
        elif server == SERVICE and label == "valid token":
            service_accepts = True
    return problems, service_accepts


# ---------------------------------------------------------------- 10,000 idle connections

def hold_idle_connections(pid: int, count: int) -> dict:
    """Opens `count` keep-alive connections to the service (every second one sends one complete
    GET /healthz, the others nothing), samples the service's VmRSS while they are held, checks
    that the service still answers a new client, then closes them all."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    request = f"GET /healthz HTTP/1.1\r\nHost: {LOOPBACK}:{SERVICE_PORT}\r\n\r\n".encode()
    sockets: list[socket.socket] = []
    failures: dict[str, int] = {}
    consecutive_failures = 0
    started = time.monotonic()
    result = {"wanted": count, "client_nofile": soft}
    try:
        for i in range(count):
            if consecutive_failures >= 50 or time.monotonic() - started > 60:
                break
            s = None
            try:
                s = socket.socket()
                s.settimeout(2.0)
                s.connect((LOOPBACK, SERVICE_PORT))
                if i % 2:
                    s.sendall(request)
                s.setblocking(False)
                sockets.append(s)
                consecutive_failures = 0
            except OSError as e:
                if s is not None:
                    s.close()
                key = type(e).__name__ if e.errno is None else os.strerror(e.errno)
                failures[key] = failures.get(key, 0) + 1
                consecutive_failures += 1
        result["opened"] = len(sockets)
        result["open_seconds"] = round(time.monotonic() - started, 2)
        result["failures"] = failures

        # Read the answers to the requests that were sent; a closed socket reads as b"".
        answered, closed = 0, 0
        selector = selectors.DefaultSelector()
        for s in sockets:
            selector.register(s, selectors.EVENT_READ)
        pending = {s.fileno() for s in sockets}
        deadline = time.monotonic() + 3
        while pending and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.2):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data.startswith(b"HTTP/1.1 200"):
                    answered += 1
                elif not data:
                    closed += 1
                selector.unregister(s)
                pending.discard(s.fileno())
        selector.close()

        samples = []
        for _ in range(10):
            samples.append(rss_kib(pid))
            time.sleep(0.1)
        result["rss_kib"] = max(samples)
        result["threads"] = status_field(pid, "Threads")
        result["answered"] = answered
        result["closed_by_server"] = closed
        try:
            result["new_client_status"] = http_get(SERVICE_PORT, "/healthz", timeout=3)[0]
        except OSError as e:
            result["new_client_status"] = f"failed: {e}"
        # Sockets the server closed while they sat idle during the sampling.
        still_open = 0
        for s in sockets:
            try:
                still_open += s.recv(1, socket.MSG_PEEK) != b""
            except BlockingIOError:
                still_open += 1
            except OSError:
                pass
        result["still_open"] = still_open
    finally:
        for s in sockets:
            s.close()
    time.sleep(1.0)
    result["rss_after_close_kib"] = rss_kib(pid)
    return result


# ---------------------------------------------------------------- micro-benchmarks

def run_micro(binary: Path | None, quick: bool) -> tuple[list[dict], str]:
    if binary is None or not binary.is_file():
        return [], "not built (configure with -DVT_BUILD_BENCH=ON; needs libbenchmark-dev)"
    binary = binary.resolve()
    out = RAW / "micro.json"
    options = ["--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"]
    if quick:
        options.append("--benchmark_min_time=0.05")
    argv = [str(binary), *options, f"--benchmark_out={out}", "--benchmark_out_format=json"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    (RAW / "micro.txt").write_text(done.stdout + done.stderr)
    if done.returncode != 0:
        return [], f"failed with status {done.returncode} (see raw/micro.txt)"
    rows = []
    for b in json.loads(out.read_text())["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        rows.append({"name": b["run_name"], "cpu_ns": b["cpu_time"] * scale,
                     "real_ns": b["real_time"] * scale, "label": b.get("label", "")})
    return rows, " ".join([str(binary.relative_to(REPO)) if binary.is_relative_to(REPO)
                           else str(binary), *options])


# ---------------------------------------------------------------- report

def median_range(values: list[float]) -> tuple[float, float, float]:
    return statistics.median(values), min(values), max(values)


def machine_facts() -> dict:
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    debian = Path("/etc/debian_version").read_text().strip() if Path("/etc/debian_version").exists() else "?"
    mem_total = status_like("/proc/meminfo", "MemTotal") // 1024

    def version(argv):
        try:
            done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (done.stdout + done.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return "?"

    git = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                         capture_output=True, text=True).stdout.strip() or "?"
    dirty = subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--", "backend"],
                           capture_output=True, text=True).stdout.strip()
    return {
        "cpu": f"{os.cpu_count()} × {model}",
        "memory": f"{mem_total} MiB",
        "os": f"Debian {debian}, Linux {platform.release()}",
        "nginx": version(["nginx", "-v"]).replace("nginx version: ", ""),
        "wrk": version(["wrk", "-v"]).split(" [")[0],
        "commit": git + (" with uncommitted changes under backend/" if dirty else ""),
    }


def status_like(path: str, name: str) -> int:
    for line in Path(path).read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0


def fmt_int(x: float) -> str:
    return f"{x:,.0f}"


def fmt_us(x: float) -> str:
    return f"{x:.2f}" if x < 10 else f"{x:.1f}" if x < 100 else f"{x:,.0f}"


def fmt_ratio(values: list[float]) -> str:
    m, lo, hi = median_range(values)
    return f"**{m:.2f}** [{lo:.2f}–{hi:.2f}]"


def summarise(runs: list[dict]) -> dict:
    """Per (load, server): medians and ranges; per (load, nginx): ratios within each round."""
    table = {}
    for script, connections in LOADS:
        load = f"{script}-c{connections}"
        for server in SERVERS:
            rs = [r for r in runs if r["load"] == load and r["server"] == server]
            if not rs:
                continue
            table[(load, server)] = {
                "rps": median_range([r["rps"] for r in rs]),
                "p50": median_range([r["p50_us"] for r in rs]),
                "p99": median_range([r["p99_us"] for r in rs]),
                "cpu": median_range([r["cpu_us_per_request"] for r in rs]),
                "non_2xx": sum(r["non_2xx"] for r in rs),
                "requests": sum(r["requests"] for r in rs),
                "socket_errors": sum(r["socket_errors"] for r in rs),
            }
        for reference in NGINX:
            ratios = {"rps": [], "cpu": [], "p99": []}
            for round_number in sorted({r["round"] for r in runs}):
                pair = {r["server"]: r for r in runs
                        if r["load"] == load and r["round"] == round_number}
                if SERVICE not in pair or reference not in pair:
                    continue
                a, b = pair[SERVICE], pair[reference]
                ratios["rps"].append(a["rps"] / b["rps"])
                if b["cpu_us_per_request"] > 0:
                    ratios["cpu"].append(a["cpu_us_per_request"] / b["cpu_us_per_request"])
                ratios["p99"].append(a["p99_us"] / b["p99_us"])
            table[(load, "ratio", reference)] = ratios
    return table


def write_plot(table: dict, subtitle: str) -> str:
    data = RAW / "plot.dat"
    with open(data, "w") as f:
        for script, connections in LOADS:
            load = f"{script}-c{connections}"
            columns = [f"{script} c{connections}"]
            for server in SERVERS:
                s = table.get((load, server))
                if s is None:
                    columns += ["0"] * 4
                    continue
                columns += [f"{s['cpu'][0]:.3f}", f"{s['rps'][0]:.0f}", f"{s['rps'][1]:.0f}",
                            f"{s['rps'][2]:.0f}"]
            f.write("\t".join(columns) + "\n")
    done = subprocess.run(["gnuplot", "-e", f"datafile='{data}'; outfile='{RESULTS / 'throughput.png'}';"
                           f" subtitle='{subtitle}'", str(HARNESS / "plot.gp")],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        return f"gnuplot failed: {done.stderr.strip()}"
    return ""


def pairs_summary(pairs: list[dict]) -> dict | None:
    """Sign count and medians of the paired p99 runs."""
    if not pairs:
        return None
    ratios = [p[SERVICE] / p[PAIR_REFERENCE] for p in pairs if p[PAIR_REFERENCE] > 0]
    return {
        "count": len(pairs),
        "service_not_worse": sum(1 for p in pairs if p[SERVICE] <= p[PAIR_REFERENCE]),
        "ratio": statistics.median(ratios) if ratios else float("nan"),
        "service_p99": statistics.median(p[SERVICE] for p in pairs),
        "reference_p99": statistics.median(p[PAIR_REFERENCE] for p in pairs),
    }


def write_results(args, facts, settings, runs, table, memory, micro, micro_command, problems,
                  loads_before, loads_after, plot_problem, pairs) -> None:
    mib = lambda kib: f"{kib / 1024:.1f} MiB"  # noqa: E731
    lines = [
        "# Benchmark: validate_token beside nginx answering a fixed 200 \"alice\"",
        "",
        f"- Date: {facts['date']}",
        f"- Command: `{args.command}` ({settings['mode']}: {settings['rounds']} rounds × "
        f"{len(LOADS)} loads × {len(SERVERS)} servers, {settings['seconds']} s per wrk run, "
        f"total {settings['elapsed']:.0f} s)",
        f"- Machine: {facts['cpu']}, {facts['memory']}, {facts['os']}",
        f"- Load average (1, 5, 15 min) before: {loads_before}; after: {loads_after}. "
        "Other work may share the machine, so "
        "single runs are noisy; compare within a round and read the medians.",
        f"- Service: Release build of commit {facts['commit']}; port {SERVICE_PORT}, "
        f"RLIMIT_NOFILE {SERVICE_NOFILE} as in the deployment unit.",
        f"- Reference: {facts['nginx']} (Debian package), `return 200 \"alice\";`, access log off, "
        "keep-alive; `nginx-1w` = worker_processes 1 (port 8081), `nginx-2w` = 2 (port 8082).",
        f"- Load: {facts['wrk']}, `wrk -t1 -c<50|100> -d{settings['seconds']}s --latency -s <script>`"
        " on 127.0.0.1. `valid`: POST /validate_token with a valid HS256 token (every answer 200). "
        "`mix`: in turn a valid token, a bad signature, an expired token, malformed JSON, "
        "GET /healthz (3 of 5 answers are 401/400).",
        "- Servers run in turn within each load of each round (validate_token, nginx-1w, "
        "nginx-2w), rounds repeat the whole sequence. CPU µs/request = server utime+stime from "
        "/proc over the run (nginx: master and workers) ÷ requests wrk counted.",
        (f"- Cores: wrk runs on core(s) {sorted(CORES['load'])}, every server on "
         f"{sorted(CORES['servers'])} (the service then runs one event loop per core it may use)."
         if CORES["load"] else
         "- Cores: shared by wrk and the servers (--shared-cores); wrk takes about one of them, "
         "so CPU per request is the figure that separates servers."),
        "",
    ]
    if problems:
        lines += ["**Answer check before the load found problems:**", ""]
        lines += [f"- {p}" for p in problems] + [""]

    lines += ["## Throughput, latency and CPU per load", "",
              "Medians of the rounds, [min–max] in brackets.", ""]
    for script, connections in LOADS:
        load = f"{script}-c{connections}"
        lines += [f"### {script}, {connections} connections", "",
                  "| server | req/s | p50 µs | p99 µs | CPU µs/request | non-2xx | socket errors |",
                  "|---|---|---|---|---|---|---|"]
        for server in SERVERS:
            s = table.get((load, server))
            if s is None:
                continue
            rps, p50, p99, cpu = s["rps"], s["p50"], s["p99"], s["cpu"]
            lines.append(
                f"| {server} | {fmt_int(rps[0])} [{fmt_int(rps[1])}–{fmt_int(rps[2])}] "
                f"| {fmt_us(p50[0])} | {fmt_us(p99[0])} [{fmt_us(p99[1])}–{fmt_us(p99[2])}] "
                f"| {cpu[0]:.2f} [{cpu[1]:.2f}–{cpu[2]:.2f}] "
                f"| {s['non_2xx']:,} of {s['requests']:,} | {s['socket_errors']} |")
        lines += ["", "| validate_token ÷ | req/s | CPU µs/request | p99 |", "|---|---|---|---|"]
        for reference in NGINX:
            r = table[(load, "ratio", reference)]
            if not r["rps"]:
                continue
            cpu = fmt_ratio(r["cpu"]) if r["cpu"] else "n/a"
            lines.append(f"| {reference} | {fmt_ratio(r['rps'])} | {cpu} | {fmt_ratio(r['p99'])} |")
        lines.append("")
    lines += ["Ratios are taken within each round, then the median (bold) and range of the rounds.",
              "", "![CPU per request and throughput](throughput.png)", ""]
    if plot_problem:
        lines += [f"(Plot not written: {plot_problem})", ""]

    duel = pairs_summary(pairs)
    if duel:
        script, connections = PAIR_LOAD
        lines += [f"## p99 latency in back-to-back pairs ({script}, {connections} connections)", "",
                  f"{duel['count']} pairs of {settings['pair_seconds']} s wrk runs, validate_token and "
                  f"{PAIR_REFERENCE} back to back, the order alternating, after the rounds.", "",
                  f"| pairs where validate_token's p99 ≤ {PAIR_REFERENCE}'s | median ratio | "
                  f"median p99 validate_token | median p99 {PAIR_REFERENCE} |",
                  "|---|---|---|---|",
                  f"| {duel['service_not_worse']} of {duel['count']} | {duel['ratio']:.2f}× | "
                  f"{fmt_int(duel['service_p99'])} µs | {fmt_int(duel['reference_p99'])} µs |", ""]

    lines += ["## Resident memory of validate_token (VmRSS)", "",
              "| when | VmRSS | notes |", "|---|---|---|",
              f"| idle, after start | {mib(memory['idle_start_kib'])} | "
              f"{memory['threads_start']} threads |",
              f"| under load (max of 100 ms samples during its wrk runs) | "
              f"{mib(memory['load_max_kib'])} | |",
              f"| idle, after the load runs | {mib(memory['idle_after_kib'])} | |"]
    held = memory.get("idle_connections")
    if held:
        failures = ", ".join(f"{k}: {v}" for k, v in held["failures"].items()) or "none"
        lines += [
            f"| {held['opened']:,} of {held['wanted']:,} idle keep-alive connections open "
            f"| {mib(held['rss_kib'])} | opened in {held['open_seconds']} s, connect failures: "
            f"{failures}; {held['answered']:,} of {(held['opened']) // 2:,} one-request "
            f"connections answered 200; {held['still_open']:,} still open after sampling; "
            f"a new client got {held['new_client_status']} while they were held |",
            f"| 1 s after closing them | {mib(held['rss_after_close_kib'])} | |",
        ]
    lines.append("")

    lines += ["## Micro-benchmarks (request path pieces)", ""]
    if micro:
        lines += [f"`{micro_command}`, medians of 5 repetitions, run after the load "
                  "with the servers idle.", "",
                  "| benchmark | CPU ns | wall ns | |", "|---|---|---|---|"]
        lines += [f"| {m['name']} | {m['cpu_ns']:,.0f} | {m['real_ns']:,.0f} | {m['label']} |"
                  for m in micro]
    else:
        lines.append(f"Not run: {micro_command}.")
    lines.append("")

    lines += targets_section(table, memory, micro, duel)
    lines += ["Raw numbers of every run: `bench/results/raw/` (runs.csv, wrk.log, memory.json, "
              "micro.json; not committed).", ""]
    (RESULTS / "results.md").write_text("\n".join(lines))


def targets_section(table: dict, memory: dict, micro: list[dict], duel: dict | None) -> list[str]:
    def verdict(ok: bool) -> str:
        return "met" if ok else "**not met**"

    lines = ["## Against the targets", "", "| target | measured | verdict |", "|---|---|---|"]
    load = "valid-c100"
    for reference in NGINX:
        r = table.get((load, "ratio", reference))
        if not r or not r["rps"]:
            continue
        rps = statistics.median(r["rps"])
        lines.append(f"| valid, 100 conn.: req/s ≥ 0.85× {reference} | {rps:.2f}× | {verdict(rps >= 0.85)} |")
        if r["cpu"]:
            cpu = statistics.median(r["cpu"])
            lines.append(f"| valid, 100 conn.: CPU/request ≤ 1.3× {reference} | {cpu:.2f}× | "
                         f"{verdict(cpu <= 1.3)} |")
        p99 = statistics.median(r["p99"])
        lines.append(f"| valid, 100 conn.: p99 ≤ {reference}'s | {p99:.2f}× | {verdict(p99 <= 1.0)} |")
        if duel and reference == PAIR_REFERENCE:
            lines.append(f"| (same, in {duel['count']} back-to-back pairs) | {duel['ratio']:.2f}×, "
                         f"not worse in {duel['service_not_worse']} of {duel['count']} | "
                         f"{verdict(duel['ratio'] <= 1.0)} |")
    by_name = {m["name"]: m["cpu_ns"] for m in micro}
    accepted = by_name.get("validate_token_accepted")
    if accepted is not None:
        lines.append(f"| validate_token, typical HS256 token ≤ 0.5 µs | {accepted / 1000:.3f} µs | "
                     f"{verdict(accepted <= 500)} |")
        refused = {k: v for k, v in by_name.items()
                   if k.startswith("validate_token_") and k != "validate_token_accepted"}
        if refused:
            slowest = max(refused, key=refused.get)
            lines.append(f"| refused tokens at least as fast as accepted | slowest refused "
                         f"{slowest} {refused[slowest]:,.0f} ns vs accepted {accepted:,.0f} ns | "
                         f"{verdict(refused[slowest] <= accepted * 1.05)} |")
    valid = table.get(("valid-c100", SERVICE))
    mix = table.get(("mix-c100", SERVICE))
    if valid and mix:
        lines.append(f"| (same, under load) mix vs valid CPU/request, 100 conn. | "
                     f"{mix['cpu'][0]:.2f} vs {valid['cpu'][0]:.2f} µs | "
                     f"{verdict(mix['cpu'][0] <= valid['cpu'][0] * 1.05)} |")
    idle = memory["idle_start_kib"] / 1024
    lines.append(f"| VmRSS idle < 8 MiB | {idle:.1f} MiB | {verdict(idle < 8)} |")
    held = memory.get("idle_connections")
    if held:
        rss = held["rss_kib"] / 1024
        ok = rss < 64 and held["opened"] == held["wanted"] and held["still_open"] == held["opened"]
        lines.append(f"| VmRSS with {held['wanted']:,} idle connections < 64 MiB | {rss:.1f} MiB "
                     f"({held['opened']:,} open) | {verdict(ok)} |")
    lines += ["", "“Met” for the refused-token rows allows 5 % for noise.", ""]
    return lines


# ---------------------------------------------------------------- main

def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--service", required=True, type=Path, help="the validate_token binary")
    parser.add_argument("--micro", type=Path, help="the request_path_bench binary, if built")
    parser.add_argument("--quick", action="store_true", help="short runs (about one minute)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of A B A B (at least 3)")
    parser.add_argument("--command", default="scripts/bench.sh", help="command quoted in results")
    parser.add_argument("--pairs", type=int, default=16,
                        help=f"back-to-back p99 runs of the service and {PAIR_REFERENCE} (0: none)")
    parser.add_argument("--shared-cores", action="store_true",
                        help="let wrk and the servers share every core instead of splitting them")
    args = parser.parse_args(argv)
    split_cores(args.shared_cores)
    if args.rounds < 3:
        parser.error("--rounds must be at least 3: single runs on a shared machine mislead")
    seconds = 1 if args.quick else 5
    pair_seconds = 1 if args.quick else PAIR_SECONDS

    def on_signal(number, _frame):
        raise stopped(signal.Signals(number).name)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)

    busy = [p for p in (SERVICE_PORT, KEY_SERVICE_PORT, *[p for p, _ in NGINX.values()])
            if port_in_use(p)]
    if busy:
        log(f"port(s) {', '.join(map(str, busy))} on 127.0.0.1 already in use (dev.sh or the "
            "end-to-end tests?); stop whatever holds them first")
        return 1

    RAW.mkdir(parents=True, exist_ok=True)
    procs = children()
    work = Path(tempfile.mkdtemp(prefix="vt-bench-"))
    started = time.monotonic()
    loads_before = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    try:
        log("starting the key service, validate_token and nginx (1 and 2 workers)")
        key_file = start_key_service(procs, work)
        key = key_file.read_bytes()
        claims = {"user": "alice", "iss": "bench", "iat": int(time.time()) - 60}
        tokens = {
            "VALID": mint_token.mint(key, {**claims, "exp": int(time.time()) + 3600}),
            "BAD_SIGNATURE": mint_token.mint(secrets.token_bytes(32),
                                             {**claims, "exp": int(time.time()) + 3600}),
            "EXPIRED": mint_token.mint(key, {**claims, "exp": int(time.time()) - 30}),
        }
        del key
        service = start_service(procs, args.service, work)
        nginx = {name: start_nginx(procs, name, port, workers, work)
                 for name, (port, workers) in NGINX.items()}

        time.sleep(0.5)
        memory = {"idle_start_kib": rss_kib(service.pid),
                  "threads_start": status_field(service.pid, "Threads"), "load_max_kib": 0}
        problems, service_accepts = check_answers(tokens)
        for p in problems:
            log(f"answer check: {p}")
        if not service_accepts:
            raise RuntimeError("validate_token does not accept the valid token; nothing to measure")

        env = {**os.environ, **{f"VT_BENCH_TOKEN_{k}": v for k, v in tokens.items()}}
        pids = {SERVICE: lambda: [service.pid],
                **{name: (lambda p=p: process_tree(p.pid)) for name, p in nginx.items()}}

        if not args.quick:
            log("warming up each server for 1 s")
            for server in SERVERS:
                run_wrk(PORTS[server], "valid", 100, 1, env)

        runs = []
        wrk_log = open(RAW / "wrk.log", "w")
        with wrk_log:
            for round_number in range(1, args.rounds + 1):
                for script, connections in LOADS:
                    load = f"{script}-c{connections}"
                    for server in SERVERS:
                        log(f"round {round_number}/{args.rounds}: {load} against {server}")
                        watched = pids[server]()
                        before = cpu_ticks(watched)
                        if server == SERVICE:
                            with rss_sampler(service.pid) as sampler:
                                figures, output = run_wrk(PORTS[server], script, connections,
                                                          seconds, env)
                            memory["load_max_kib"] = max(memory["load_max_kib"], sampler.max_kib)
                        else:
                            figures, output = run_wrk(PORTS[server], script, connections,
                                                      seconds, env)
                        ticks = cpu_ticks(watched) - before
                        cpu_us = ticks / CLK_TCK * 1e6 / max(figures["requests"], 1)
                        runs.append({"round": round_number, "load": load, "server": server,
                                     **figures, "cpu_ticks": ticks,
                                     "cpu_us_per_request": cpu_us})
                        wrk_log.write(f"=== round {round_number} {load} {server}: "
                                      f"{ticks} ticks of {CLK_TCK}/s\n{output}\n")
                        for name, p in [(SERVICE, service), *nginx.items()]:
                            if p.poll() is not None:
                                raise RuntimeError(f"{name} exited with status {p.returncode} "
                                                   "during the load")

        with open(RAW / "runs.csv", "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(runs[0]))
            writer.writeheader()
            writer.writerows(runs)

        pairs = []
        script, connections = PAIR_LOAD
        pair_count = min(args.pairs, 3) if args.quick else args.pairs
        for number in range(1, pair_count + 1):
            order = [SERVICE, PAIR_REFERENCE] if number % 2 else [PAIR_REFERENCE, SERVICE]
            log(f"pair {number}/{pair_count}: {' then '.join(order)}")
            pair = {}
            for server in order:
                figures, _ = run_wrk(PORTS[server], script, connections, pair_seconds, env)
                pair[server] = figures["p99_us"]
            pairs.append(pair)

        time.sleep(1.0)
        memory["idle_after_kib"] = rss_kib(service.pid)
        log(f"holding {IDLE_CONNECTIONS:,} idle connections to validate_token")
        memory["idle_connections"] = hold_idle_connections(service.pid, IDLE_CONNECTIONS)
        (RAW / "memory.json").write_text(json.dumps(memory, indent=2) + "\n")

        log("running the micro-benchmarks")
        micro, micro_command = run_micro(args.micro, args.quick)

        loads_after = ", ".join(f"{x:.2f}" for x in os.getloadavg())
        facts = machine_facts()
        facts["date"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        settings = {"mode": "quick" if args.quick else "default", "rounds": args.rounds,
                    "seconds": seconds, "pair_seconds": pair_seconds, "elapsed": time.monotonic() - started}
        table = summarise(runs)
        plot_problem = write_plot(table, f"{facts['date']}, {settings['mode']}, "
                                 + ("wrk on a core of its own" if CORES["load"] else "shared cores"))
        write_results(args, facts, settings, runs, table, memory, micro, micro_command, problems,
                      loads_before, loads_after, plot_problem, pairs)
        log(f"wrote {RESULTS / 'results.md'} and throughput.png in {time.monotonic() - started:.0f} s")
        return 0
    except stopped as e:
        log(f"stopped by {e}; stopping everything the benchmark started")
        return 130
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        log(f"failed: {e}")
        return 1
    finally:
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
