#!/usr/bin/env python3
"""Side-by-side load test of validate_token's two Linux socket loops against nginx answering a
fixed 200 "alice".

Starts the development key service and the service twice on port 8080: as it starts (its
io_uring loop) and under the no_io_uring launcher (its epoll loop, in a network namespace of
its own with a key service of its own); checks that each serves with the loop it is named
after; starts nginx with one and with two workers (8081, 8082). Runs wrk against each in turn,
round after round, then each service loop and one-worker nginx in back-to-back pairs, then per
server a run counting its system calls and a set of idle keep-alive connections; writes
bench/results/results.md, throughput.png and raw/runs.csv. Traffic stays on loopback;
everything it starts it stops. Run by scripts/bench.sh, as root (the network namespace).
"""

import argparse
import contextlib
import csv
import datetime
import http.client
import itertools
import os
import re
import resource
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import probes
import report
from report import HARNESS, RAW, REPO, RESULTS

sys.path.insert(0, str(REPO / "tools"))
import mint_token  # noqa: E402  (the repository's own token minting tool)

LOOPBACK = "127.0.0.1"
SERVICE_PORT, KEY_SERVICE_PORT = 8080, 5167  # fixed in the service
KEY_PATH = "/vandrelle/external_key"
SERVICES = {"vt-io_uring": "io_uring", "vt-epoll": "epoll"}  # name -> the loop it must run
NGINX = {"nginx-1w": (8081, 1), "nginx-2w": (8082, 2)}  # name -> (port, worker_processes)
SERVERS = [*SERVICES, *NGINX]
PORTS = {**{name: SERVICE_PORT for name in SERVICES},
         **{name: port for name, (port, _) in NGINX.items()}}
LOADS = ["valid-c50", "valid-c100", "mix-c50", "mix-c100"]  # <script>.lua, -c<connections>
# Tail latency on a shared machine swings from run to run, so after the rounds each service
# loop and nginx-1w also run back to back many times, in alternating order; a sign count over
# the pairs says who has the shorter tail.
PAIR_LOAD, PAIR_REFERENCE, PAIR_SECONDS = "valid-c100", "nginx-1w", 2
SYSCALL_LOAD = "valid-c100"
IDLE_CONNECTIONS = 10_000
OPEN_FILES = 65_536  # what the service sets itself; nginx and the idle clients need as many
CLK_TCK = os.sysconf("SC_CLK_TCK")
UNITS_US = {"us": 1.0, "ms": 1e3, "s": 1e6, "m": 60e6}  # wrk's latency units

# wrk gets the first core this process may use and the servers the others, so the load
# generator never competes with the server it measures (--shared-cores turns this off). The
# service runs one event loop per core it may use.
CORES = {"load": None, "servers": None}
STARTED: list[subprocess.Popen] = []  # each in a process group of its own
NAMESPACES: dict[str, int] = {}  # server -> its network namespace, when not the driver's


def pin(role: str):
    """A preexec_fn that keeps a child on the cores of `role`, or None when cores are shared."""
    cpus = CORES[role]
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def log(text: str) -> None:
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def stop_all() -> None:
    """Stops what the driver started, in reverse order; nginx workers go with their master."""
    for process in reversed(STARTED):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with contextlib.suppress(ProcessLookupError, subprocess.TimeoutExpired):
                if process.poll() is None:
                    os.killpg(process.pid, sig)
                    process.wait(timeout=5)


def http_request(port: int, method: str, path: str, body: bytes | None = None) -> tuple[int, bytes]:
    connection = http.client.HTTPConnection(LOOPBACK, port, timeout=2.0)
    try:
        connection.request(method, path, body=body)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def start(name: str, argv: list[str], port: int, path: str, log_file: Path,
          cores: str | None = "servers", namespace: int | None = None) -> subprocess.Popen:
    """Starts a server (in `namespace`, None: the driver's) and waits until GET `path` on
    `port` answers 200."""
    with open(log_file, "wb") as out, probes.inside(namespace):
        process = subprocess.Popen(argv, start_new_session=True, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT,
                                   preexec_fn=pin(cores) if cores else None)
    STARTED.append(process)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{name} exited with status {process.returncode} before answering;"
                               f" its output:\n{log_file.read_text(errors='replace')}")
        try:
            with probes.inside(namespace):
                if http_request(port, "GET", path)[0] == 200:
                    return process
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"{name} did not answer GET {path} on port {port} within 15 s")


def start_nginx(name: str, port: int, workers: int, work: Path) -> subprocess.Popen:
    prefix = work / name
    prefix.mkdir(mode=0o755)
    work.chmod(0o755)  # workers drop to an unprivileged user when started as root
    (prefix / "nginx.conf").write_text(
        (HARNESS / "nginx.conf.in").read_text().replace("@WORKERS@", str(workers))
        .replace("@PORT@", str(port)).replace("@PREFIX@", str(prefix)))
    argv = [shutil.which("nginx") or "/usr/sbin/nginx", "-e", "stderr", "-p", str(prefix),
            "-c", str(prefix / "nginx.conf")]
    return start(name, argv, port, "/", prefix / "console.log")


def cpu_ticks(pids: list[int]) -> int:
    """utime + stime of the processes (all their threads), in clock ticks."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()  # the command name may hold spaces
        total += int(fields[11]) + int(fields[12])  # fields 14 and 15 of proc(5)
    return total


def process_tree(root: int) -> list[int]:
    """`root` and its children (an nginx master, single-threaded, and its workers)."""
    with open(f"/proc/{root}/task/{root}/children") as f:
        return [root, *map(int, f.read().split())]


def memory_kib(pid: int, field: str = "VmRSS") -> int:
    """A memory figure of /proc/<pid>/status: VmRSS (resident now), VmHWM (its peak so far)."""
    with open(f"/proc/{pid}/status") as f:
        return next((int(line.split()[1]) for line in f if line.startswith(field + ":")), 0)


def parse_wrk(text: str) -> dict:
    """The figures of wrk's --latency report: requests, req/s, p50/p99 (µs), errors."""
    def find(pattern: str) -> re.Match:
        match = re.search(pattern, text, re.MULTILINE)
        if match is None:
            raise RuntimeError(f"wrk's report has no match for {pattern!r}:\n{text}")
        return match

    p50, p99 = (find(rf"^\s*{p}%\s+([\d.]+)(us|ms|s|m)\s*$") for p in (50, 99))
    non_2xx = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", text)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       text)
    return {"requests": int(find(r"^\s*(\d+) requests in ")[1]),
            "rps": float(find(r"^Requests/sec:\s*([\d.]+)")[1]),
            "p50_us": float(p50[1]) * UNITS_US[p50[2]], "p99_us": float(p99[1]) * UNITS_US[p99[2]],
            "non_2xx": int(non_2xx[1]) if non_2xx else 0,
            "socket_errors": sum(map(int, errors.groups())) if errors else 0}


def run_wrk(server: str, load: str, seconds: int, env: dict) -> dict:
    script, connections = load.split("-c")
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency",
            "-s", str(HARNESS / f"{script}.lua"), f"http://{LOOPBACK}:{PORTS[server]}/"]
    with probes.inside(NAMESPACES.get(server)):
        done = subprocess.run(argv, env=env, capture_output=True, text=True,
                              timeout=seconds + 60, preexec_fn=pin("load"))
    if done.returncode != 0:
        raise RuntimeError(f"wrk failed with status {done.returncode}:\n{done.stdout}{done.stderr}")
    return parse_wrk(done.stdout + done.stderr)


def start_service(name: str, argv: list[str], key: Path, work: Path) -> subprocess.Popen:
    """A copy of the service, with the key service it fetches its key from, in the network
    namespace of `name`."""
    namespace = NAMESPACES.get(name)
    start(f"key service of {name}", [sys.executable, str(REPO / "tools" / "key_service.py"),
                                     "--key-file", str(key), "--no-create"],
          KEY_SERVICE_PORT, KEY_PATH, work / f"key_service-{name}.log", cores=None,
          namespace=namespace)
    return start(name, argv, SERVICE_PORT, "/healthz", work / f"{name}.log", namespace=namespace)


def start_servers(binary: Path, launcher: Path, work: Path) -> tuple[dict, dict]:
    """Every server by name (each service copy checked to run its loop), and the tokens the wrk
    scripts send."""
    key = mint_token.b64url(secrets.token_bytes(32)).encode("ascii")
    with os.fdopen(os.open(work / "key", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(key)
    now = int(time.time())
    claims = {"user": "alice", "iss": "bench", "iat": now - 60, "exp": now + 3600}
    tokens = {"VALID": mint_token.mint(key, claims),
              "BAD_SIGNATURE": mint_token.mint(secrets.token_bytes(32), claims),
              "EXPIRED": mint_token.mint(key, {**claims, "exp": now - 30})}
    io_uring, epoll = SERVICES
    try:
        # Both copies listen on the fixed port 8080, so the second gets a loopback of its own.
        NAMESPACES[epoll] = probes.new_network_namespace()
    except (OSError, subprocess.SubprocessError) as e:
        raise RuntimeError(f"{epoll} needs a network namespace of its own (both copies of the "
                           f"service listen on port {SERVICE_PORT}), which takes root: {e}")
    servers = {io_uring: start_service(io_uring, [str(binary)], work / "key", work),
               epoll: start_service(epoll, [str(launcher), str(binary)], work / "key", work)}
    servers.update({name: start_nginx(name, port, workers, work)
                    for name, (port, workers) in NGINX.items()})
    for name, loop in SERVICES.items():
        problem = probes.loop_problem(name, servers[name].pid, loop)
        if problem:
            raise RuntimeError(problem)
        # The end-to-end tests check the answers; here only that there is something to measure.
        with probes.inside(NAMESPACES.get(name)):
            answer = http_request(SERVICE_PORT, "POST", "/validate_token",
                                  b'{"token":"%s"}' % tokens["VALID"].encode())
        if answer != (200, b"alice"):
            raise RuntimeError(f"{name} answers {answer} to the valid token")
    return servers, tokens


def raise_open_files() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    with contextlib.suppress(ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (OPEN_FILES, max(hard, OPEN_FILES)))
        return
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def parse_arguments(argv) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--service", required=True, type=Path, help="the validate_token binary")
    parser.add_argument("--launcher", required=True, type=Path,
                        help="the no_io_uring launcher (tests/support)")
    parser.add_argument("--quick", action="store_true", help="short runs (about 1.5 minutes)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of A B A B (at least 3)")
    parser.add_argument("--pairs", type=int, default=16, help="back-to-back p99 pairs (0: none)")
    parser.add_argument("--shared-cores", action="store_true", help="wrk shares the servers' cores")
    parser.add_argument("--command", default="scripts/bench.sh", help="command quoted in results")
    args = parser.parse_args(argv)
    if args.rounds < 3:
        parser.error("--rounds must be at least 3: single runs on a shared machine mislead")
    return args


def port_in_use() -> int | None:
    """A port the benchmark listens on that something on 127.0.0.1 already answers on."""
    for port in (KEY_SERVICE_PORT, *PORTS.values()):
        with socket.socket() as s:
            if s.connect_ex((LOOPBACK, port)) == 0:
                return port
    return None


def counter_setting(counter: str) -> str:
    """How the system calls were counted, for the results."""
    if counter == "perf":
        return f"{probes.counter_version(counter)}, `perf stat -e raw_syscalls:sys_enter -p <pids>`"
    return (f"{probes.counter_version(counter)} (perf did not work on this kernel), `strace -c -f "
            "-p <pid>...`; strace slows every call, so a loop that batches them (io_uring) makes "
            "fewer per request under it than without")


def run_rounds(args, servers: dict, pids: dict, seconds: int, env: dict) -> list[dict]:
    """Every load against every server, round after round; each run's wrk figures and the CPU
    time the server spent per request. Written to raw/runs.csv too."""
    runs = []
    for number, load, server in itertools.product(range(1, args.rounds + 1), LOADS, SERVERS):
        log(f"round {number}/{args.rounds}: {load} against {server}")
        before = cpu_ticks(pids[server])
        figures = run_wrk(server, load, seconds, env)
        ticks = cpu_ticks(pids[server]) - before
        runs.append({"round": number, "load": load, "server": server, **figures,
                     "cpu_ticks": ticks, "cpu_us_per_request":
                     ticks / CLK_TCK * 1e6 / max(figures["requests"], 1)})
        dead = [name for name, p in servers.items() if p.poll() is not None]
        if dead:
            raise RuntimeError(f"{', '.join(dead)} exited during the runs")
    with open(RAW / "runs.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(runs[0]))
        writer.writeheader()
        writer.writerows(runs)
    return runs


def run_pairs(count: int, seconds: int, env: dict) -> list[dict]:
    """The p99 of each service loop and PAIR_REFERENCE, run back to back `count` times."""
    pairs = []
    for number in range(1, count + 1):
        # The reference in the middle: each service loop runs right before or after it.
        first, second = SERVICES
        order = [first, PAIR_REFERENCE, second]
        order = order if number % 2 else order[::-1]
        log(f"pair {number}/{count}: {', '.join(order)}")
        pairs.append({server: run_wrk(server, PAIR_LOAD, seconds, env)["p99_us"]
                      for server in order})
    return pairs


def count_syscalls(counter: str, pids: dict, seconds: int, env: dict, work: Path) -> dict:
    """Per server: the system calls it made over `seconds` of SYSCALL_LOAD, and per request."""
    syscalls = {}
    for server in SERVERS:
        log(f"counting {server}'s system calls over {seconds} s of {SYSCALL_LOAD} ({counter})")
        calls, figures = probes.count_syscalls(
            counter, pids[server], lambda: run_wrk(server, SYSCALL_LOAD, seconds, env), work)
        syscalls[server] = {"calls": calls, "requests": figures["requests"],
                            "per_request": calls / max(figures["requests"], 1)}
    return syscalls


def hold_idle(pids: dict, syscalls: dict) -> dict:
    """Per server: the memory IDLE_CONNECTIONS idle keep-alive connections cost it."""
    held = {}
    for server in SERVERS:
        log(f"holding {IDLE_CONNECTIONS:,} idle keep-alive connections to {server}")
        with probes.inside(NAMESPACES.get(server)):
            idle = probes.idle_connection_bytes(PORTS[server], pids[server], IDLE_CONNECTIONS)
        held[server] = idle
        log(f"{server}: {syscalls[server]['per_request']:.2f} system calls per "
            f"request, {idle['bytes_per_connection']:,.0f} bytes per idle connection "
            f"({idle['held']:,} of {IDLE_CONNECTIONS:,} held{', ' if idle['problems'] else ''}"
            f"{idle['problems']})")
        time.sleep(0.5)  # the closed connections' sockets go before the next server's
    return held


def write_report(args, settings: dict, runs: list[dict]):
    """results.md and throughput.png from the runs and the figures in `settings`."""
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    settings.update(date=date, loads_after=", ".join(f"{x:.2f}" for x in os.getloadavg()),
                    cores=f"wrk on core(s) {sorted(CORES['load'])}, servers on "
                          f"{sorted(CORES['servers'])}" if CORES["load"] else
                          "wrk and the servers share every core (--shared-cores)")
    table = report.summarise(runs, list(SERVICES), list(NGINX))
    cores = "wrk on a core of its own" if CORES["load"] else "shared cores"
    settings["plot_problem"] = report.write_plot(
        table, LOADS, SERVERS, f"{date}{', quick' if args.quick else ''}, {cores}")
    report.write_results(args, settings, table, {
        "services": list(SERVICES), "references": list(NGINX), "servers": SERVERS,
        "loads": LOADS, "pair_load": PAIR_LOAD, "pair_reference": PAIR_REFERENCE,
        "syscall_load": SYSCALL_LOAD})


def measure(args, settings: dict, work: Path, started: float):
    """Starts every server, measures each as the module's description says, and writes the
    results; the caller stops the servers."""
    seconds, pair_seconds, syscall_seconds = (settings["seconds"], settings["pair_seconds"],
                                              settings["syscall_seconds"])
    raise_open_files()
    counter = probes.syscall_counter()
    if not counter:
        raise RuntimeError("neither perf (linux-perf) nor strace can count system calls here")
    settings["counter"] = counter_setting(counter)
    log(f"starting the key service, {', '.join(SERVERS)}")
    servers, tokens = start_servers(args.service, args.launcher, work)
    settings["loops"] = {name: probes.loop_evidence(servers[name].pid) for name in SERVICES}
    log("serving with the loops they are named after: " +
        "; ".join(f"{name} {evidence}" for name, evidence in settings["loops"].items()))
    time.sleep(0.5)
    memory = {name: {"start_kib": memory_kib(servers[name].pid)} for name in SERVICES}
    env = {**os.environ, **{f"VT_BENCH_TOKEN_{k}": v for k, v in tokens.items()}}
    pids = {name: process_tree(p.pid) if name in NGINX else [p.pid]
            for name, p in servers.items()}
    if not args.quick:
        log("warming up each server for 1 s")
        for server in SERVERS:
            run_wrk(server, "valid-c100", 1, env)
    runs = run_rounds(args, servers, pids, seconds, env)
    pairs = run_pairs(min(args.pairs, 3) if args.quick else args.pairs, pair_seconds, env)
    time.sleep(1.0)
    for name in SERVICES:
        memory[name].update(after_kib=memory_kib(servers[name].pid),
                            peak_kib=memory_kib(servers[name].pid, "VmHWM"))
    settings["syscalls"] = count_syscalls(counter, pids, syscall_seconds, env, work)
    settings["idle"] = hold_idle(pids, settings["syscalls"])
    settings.update(elapsed=time.monotonic() - started, pairs=pairs, memory=memory)
    write_report(args, settings, runs)
    log(f"wrote {RESULTS / 'results.md'} and throughput.png in {settings['elapsed']:.0f} s")


def main(argv=None) -> int:
    args = parse_arguments(argv)
    cpus = sorted(os.sched_getaffinity(0))
    if not args.shared_cores and len(cpus) >= 2:
        CORES["load"], CORES["servers"] = {cpus[0]}, set(cpus[1:])
    seconds, pair_seconds, syscall_seconds = (1, 1, 2) if args.quick else (5, PAIR_SECONDS, 3)
    port = port_in_use()
    if port is not None:
        log(f"port {port} on 127.0.0.1 is in use (dev.sh, the tests?); stop it first")
        return 1
    # SIGTERM and SIGHUP unwind like Ctrl-C, so that the cleanup below runs.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda n, _: sys.exit(128 + n))

    RAW.mkdir(parents=True, exist_ok=True)
    work, started = Path(tempfile.mkdtemp(prefix="vt-bench-")), time.monotonic()
    settings = {"seconds": seconds, "pair_seconds": pair_seconds,
                "syscall_seconds": syscall_seconds,
                "loads_before": ", ".join(f"{x:.2f}" for x in os.getloadavg())}
    try:
        measure(args, settings, work, started)
        return 0
    except (KeyboardInterrupt, SystemExit) as e:
        log(f"stopped ({type(e).__name__}); stopping everything the benchmark started")
        return 130
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        log(f"failed: {e}")
        return 1
    finally:
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        stop_all()
        for namespace in NAMESPACES.values():
            os.close(namespace)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
