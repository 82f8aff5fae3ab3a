#!/usr/bin/env python3
"""Side-by-side load test of validate_token against nginx answering a fixed 200 "alice".

Starts the development key service, the service (port 8080) and nginx with one and with two
workers (8081, 8082); runs wrk against each in turn, round after round, then the service and
one-worker nginx in back-to-back pairs; writes bench/results/results.md, throughput.png and
raw/runs.csv. Traffic stays on 127.0.0.1; everything it starts it stops. Run by scripts/bench.sh.
"""

import argparse
import contextlib
import csv
import datetime
import http.client
import itertools
import os
import platform
import re
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HARNESS = Path(__file__).resolve().parent
REPO = HARNESS.parents[1]
RESULTS = REPO / "bench" / "results"
RAW = RESULTS / "raw"

sys.path.insert(0, str(REPO / "tools"))
import mint_token  # noqa: E402  (the repository's own token minting tool)

LOOPBACK = "127.0.0.1"
SERVICE_PORT, KEY_SERVICE_PORT = 8080, 5167  # fixed in the service
KEY_PATH = "/vandrelle/external_key"
SERVICE = "validate_token"
NGINX = {"nginx-1w": (8081, 1), "nginx-2w": (8082, 2)}  # name -> (port, worker_processes)
SERVERS = [SERVICE, *NGINX]
PORTS = {SERVICE: SERVICE_PORT, **{name: port for name, (port, _) in NGINX.items()}}
LOADS = ["valid-c50", "valid-c100", "mix-c50", "mix-c100"]  # <script>.lua, -c<connections>
# Tail latency on a shared machine swings from run to run, so after the rounds the service and
# nginx-1w also run back to back many times, in alternating order; a sign count over the pairs
# says who has the shorter tail.
PAIR_LOAD, PAIR_REFERENCE, PAIR_SECONDS = "valid-c100", "nginx-1w", 2
CLK_TCK = os.sysconf("SC_CLK_TCK")
UNITS_US = {"us": 1.0, "ms": 1e3, "s": 1e6, "m": 60e6}  # wrk's latency units
RATIOS = ("rps", "cpu_us_per_request", "p99_us")  # validate_token ÷ nginx, within each round

# wrk gets the first core this process may use and the servers the others, so the load
# generator never competes with the server it measures (--shared-cores turns this off). The
# service runs one event loop per core it may use.
CORES = {"load": None, "servers": None}
STARTED: list[subprocess.Popen] = []  # each in a process group of its own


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
          cores: str | None = "servers") -> subprocess.Popen:
    """Starts a server and waits until GET `path` on `port` answers 200."""
    with open(log_file, "wb") as out:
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


def run_wrk(port: int, load: str, seconds: int, env: dict) -> dict:
    script, connections = load.split("-c")
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency",
            "-s", str(HARNESS / f"{script}.lua"), f"http://{LOOPBACK}:{port}/"]
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=seconds + 60,
                          preexec_fn=pin("load"))
    if done.returncode != 0:
        raise RuntimeError(f"wrk failed with status {done.returncode}:\n{done.stdout}{done.stderr}")
    return parse_wrk(done.stdout + done.stderr)


def median_range(values: list[float]) -> tuple[float, float, float] | None:
    return (statistics.median(values), min(values), max(values)) if values else None


def summarise(runs: list[dict]) -> dict:
    """Per (load, server): medians and ranges; per (load, nginx, "ratio"): the ratios of the
    service to that nginx taken within each round, their median and range."""
    table = {}
    for load in dict.fromkeys(r["load"] for r in runs):
        rounds = {}
        for r in runs:
            if r["load"] == load:
                rounds.setdefault(r["round"], {})[r["server"]] = r
        for server in SERVERS:
            rs = [rnd[server] for rnd in rounds.values()]
            table[(load, server)] = {
                **{k: median_range([r[k] for r in rs])
                   for k in ("rps", "p50_us", "p99_us", "cpu_us_per_request")},
                **{k: sum(r[k] for r in rs) for k in ("non_2xx", "requests", "socket_errors")}}
        for reference in NGINX:
            table[(load, reference, "ratio")] = {
                k: median_range([rnd[SERVICE][k] / rnd[reference][k] for rnd in rounds.values()
                                 if rnd[reference][k] > 0])
                for k in RATIOS}
    return table


def write_plot(table: dict, subtitle: str) -> str:
    """throughput.png from the medians; an empty string, or why it was not written."""
    with open(RAW / "plot.dat", "w") as f:
        for load in LOADS:
            columns = [load.replace("-", " ")]
            for server in SERVERS:
                s = table[(load, server)]
                columns += [f"{s['cpu_us_per_request'][0]:.3f}", *(f"{x:.0f}" for x in s["rps"])]
            f.write("\t".join(columns) + "\n")
    done = subprocess.run(["gnuplot", "-e", f"datafile='{RAW / 'plot.dat'}'; outfile='"
                           f"{RESULTS / 'throughput.png'}'; subtitle='{subtitle}'",
                           str(HARNESS / "plot.gp")], capture_output=True, text=True, timeout=60)
    return f"gnuplot failed: {done.stderr.strip()}" if done.returncode else ""


def output_of(argv: list[str]) -> str:
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return (done.stdout + done.stderr).strip()
    except (OSError, subprocess.SubprocessError):
        return "?"


def write_results(args, settings: dict, table: dict, pairs: list[dict]) -> None:
    def span(values, fmt="{:,.0f}"):
        return "n/a" if values is None else \
            f"{fmt.format(values[0])} [{fmt.format(values[1])}–{fmt.format(values[2])}]"

    model = re.search(r"^model name\s*:\s*(.*)$", Path("/proc/cpuinfo").read_text(), re.MULTILINE)
    dirty = output_of(["git", "-C", str(REPO), "status", "--porcelain", "--", "backend"]) \
        not in ("", "?")
    cores = (f"wrk on core(s) {sorted(CORES['load'])}, servers on {sorted(CORES['servers'])}"
             if CORES["load"] else "wrk and the servers share every core (--shared-cores)")
    lines = [
        "# Benchmark: validate_token beside nginx answering a fixed 200 \"alice\"", "",
        f"- {settings['date']}, `{args.command}`: {args.rounds} rounds of {len(LOADS)} loads × "
        f"{len(SERVERS)} servers in turn, {settings['seconds']} s per `wrk -t1 -c<N> --latency` "
        f"run, then {len(pairs)} back-to-back p99 pairs; {settings['elapsed']:.0f} s in all.",
        f"- {os.cpu_count()} × {model[1] if model else 'CPU'}, Linux {platform.release()}; load "
        f"average before {settings['loads_before']}, after {settings['loads_after']} (the machine "
        "may be shared: compare within a round).",
        f"- validate_token: Release build of "
        f"{output_of(['git', '-C', str(REPO), 'rev-parse', '--short', 'HEAD'])}"
        f"{' with uncommitted changes under backend/' if dirty else ''}. Reference: "
        f"{output_of(['nginx', '-v']).replace('nginx version: ', '')}, `return 200 \"alice\";`, "
        f"1 or 2 workers. {output_of(['wrk', '-v']).split(' [')[0]}; {cores}.",
        "- Loads: bench/harness/valid.lua (a valid token), mix.lua (3 of 5 requests refused). CPU "
        "µs/request: the server's utime+stime from /proc ÷ requests wrk counted.",
        "", "Medians of the rounds [min–max]. On an nginx row, validate_token ÷ that nginx: the "
        "ratios taken within each round, their median [min–max].", "",
        "| load | server | req/s | p50 µs | p99 µs | CPU µs/request | non-2xx | socket errors "
        "| ÷ req/s | ÷ CPU | ÷ p99 |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    for load, server in itertools.product(LOADS, SERVERS):
        s, r = table[(load, server)], table.get((load, server, "ratio"), {})
        cells = [span(s["rps"]), f"{s['p50_us'][0]:,.0f}", span(s["p99_us"]),
                 span(s["cpu_us_per_request"], "{:.2f}"), f"{s['non_2xx']:,} of {s['requests']:,}",
                 f"{s['socket_errors']:,}", *(span(r[k], "{:.2f}") if r else "" for k in RATIOS)]
        lines.append(f"| {load} | {server} | {' | '.join(cells)} |")
    lines += ["", "![CPU per request and throughput](throughput.png)", ""]
    if settings["plot_problem"]:
        lines += [f"(Plot not written: {settings['plot_problem']})", ""]
    if pairs:
        ratios = [p[SERVICE] / p[PAIR_REFERENCE] for p in pairs if p[PAIR_REFERENCE] > 0]
        lines += [f"## p99 in back-to-back pairs ({PAIR_LOAD}, {settings['pair_seconds']} s each, "
                  "order alternating)", "",
                  f"validate_token's p99 was at most {PAIR_REFERENCE}'s in "
                  f"{sum(p[SERVICE] <= p[PAIR_REFERENCE] for p in pairs)} of {len(pairs)} pairs; "
                  f"median ratio {statistics.median(ratios) if ratios else float('nan'):.2f}×, "
                  f"median p99 {statistics.median(p[SERVICE] for p in pairs):,.0f} µs vs "
                  f"{statistics.median(p[PAIR_REFERENCE] for p in pairs):,.0f} µs.", ""]
    lines += ["## Resident memory of validate_token (VmRSS)", "",
              f"{settings['idle_start_kib'] / 1024:.1f} MiB idle after start, "
              f"{settings['peak_kib'] / 1024:.1f} MiB at the peak (VmHWM) under load, "
              f"{settings['idle_after_kib'] / 1024:.1f} MiB idle after the runs. With thousands of "
              "idle or hostile connections: the fault tests (tests/fault).", "",
              "Every run's figures: `bench/results/raw/runs.csv` (not committed).", ""]
    (RESULTS / "results.md").write_text("\n".join(lines))


def start_servers(binary: Path, work: Path) -> tuple[subprocess.Popen, dict, dict]:
    """The service, the nginx references by name, and the tokens the wrk scripts send."""
    key = mint_token.b64url(secrets.token_bytes(32)).encode("ascii")
    with os.fdopen(os.open(work / "key", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(key)
    start("key service", [sys.executable, str(REPO / "tools" / "key_service.py"), "--key-file",
                          str(work / "key"), "--no-create"],
          KEY_SERVICE_PORT, KEY_PATH, work / "key_service.log", cores=None)
    now = int(time.time())
    claims = {"user": "alice", "iss": "bench", "iat": now - 60, "exp": now + 3600}
    tokens = {"VALID": mint_token.mint(key, claims),
              "BAD_SIGNATURE": mint_token.mint(secrets.token_bytes(32), claims),
              "EXPIRED": mint_token.mint(key, {**claims, "exp": now - 30})}
    service = start(SERVICE, [str(binary)], SERVICE_PORT, "/healthz", work / "service.log")
    nginx = {name: start_nginx(name, port, workers, work)
             for name, (port, workers) in NGINX.items()}
    # The end-to-end tests check the answers; here only that there is something to measure.
    answer = http_request(SERVICE_PORT, "POST", "/validate_token",
                          b'{"token":"%s"}' % tokens["VALID"].encode())
    if answer != (200, b"alice"):
        raise RuntimeError(f"validate_token answers {answer} to the valid token")
    return service, nginx, tokens


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--service", required=True, type=Path, help="the validate_token binary")
    parser.add_argument("--quick", action="store_true", help="short runs (about one minute)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of A B A B (at least 3)")
    parser.add_argument("--pairs", type=int, default=16, help="back-to-back p99 pairs (0: none)")
    parser.add_argument("--shared-cores", action="store_true", help="wrk shares the servers' cores")
    parser.add_argument("--command", default="scripts/bench.sh", help="command quoted in results")
    args = parser.parse_args(argv)
    if args.rounds < 3:
        parser.error("--rounds must be at least 3: single runs on a shared machine mislead")
    cpus = sorted(os.sched_getaffinity(0))
    if not args.shared_cores and len(cpus) >= 2:
        CORES["load"], CORES["servers"] = {cpus[0]}, set(cpus[1:])
    seconds, pair_seconds = (1, 1) if args.quick else (5, PAIR_SECONDS)
    for port in (KEY_SERVICE_PORT, *PORTS.values()):
        with socket.socket() as s:
            if s.connect_ex((LOOPBACK, port)) == 0:
                log(f"port {port} on 127.0.0.1 is in use (dev.sh, the tests?); stop it first")
                return 1
    # SIGTERM and SIGHUP unwind like Ctrl-C, so that the cleanup below runs.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda n, _: sys.exit(128 + n))

    RAW.mkdir(parents=True, exist_ok=True)
    work, started = Path(tempfile.mkdtemp(prefix="vt-bench-")), time.monotonic()
    settings = {"seconds": seconds, "pair_seconds": pair_seconds,
                "loads_before": ", ".join(f"{x:.2f}" for x in os.getloadavg())}
    try:
        log("starting the key service, validate_token and nginx (1 and 2 workers)")
        service, nginx, tokens = start_servers(args.service, work)
        time.sleep(0.5)
        settings["idle_start_kib"] = memory_kib(service.pid)
        env = {**os.environ, **{f"VT_BENCH_TOKEN_{k}": v for k, v in tokens.items()}}
        pids = {SERVICE: [service.pid], **{name: process_tree(p.pid) for name, p in nginx.items()}}
        if not args.quick:
            log("warming up each server for 1 s")
            for server in SERVERS:
                run_wrk(PORTS[server], "valid-c100", 1, env)

        runs = []
        for number, load, server in itertools.product(range(1, args.rounds + 1), LOADS, SERVERS):
            log(f"round {number}/{args.rounds}: {load} against {server}")
            before = cpu_ticks(pids[server])
            figures = run_wrk(PORTS[server], load, seconds, env)
            ticks = cpu_ticks(pids[server]) - before
            runs.append({"round": number, "load": load, "server": server, **figures,
                         "cpu_ticks": ticks, "cpu_us_per_request":
                         ticks / CLK_TCK * 1e6 / max(figures["requests"], 1)})
            dead = [n for n, p in [(SERVICE, service), *nginx.items()] if p.poll() is not None]
            if dead:
                raise RuntimeError(f"{', '.join(dead)} exited during the runs")
        with open(RAW / "runs.csv", "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(runs[0]))
            writer.writeheader()
            writer.writerows(runs)

        pairs = []
        pair_count = min(args.pairs, 3) if args.quick else args.pairs
        for number in range(1, pair_count + 1):
            order = [SERVICE, PAIR_REFERENCE] if number % 2 else [PAIR_REFERENCE, SERVICE]
            log(f"pair {number}/{pair_count}: {' then '.join(order)}")
            pairs.append({server: run_wrk(PORTS[server], PAIR_LOAD, pair_seconds, env)["p99_us"]
                          for server in order})
        time.sleep(1.0)
        date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        settings.update(date=date, elapsed=time.monotonic() - started,
                        idle_after_kib=memory_kib(service.pid),
                        peak_kib=memory_kib(service.pid, "VmHWM"),
                        loads_after=", ".join(f"{x:.2f}" for x in os.getloadavg()))
        table = summarise(runs)
        cores = "wrk on a core of its own" if CORES["load"] else "shared cores"
        settings["plot_problem"] = write_plot(
            table, f"{date}{', quick' if args.quick else ''}, {cores}")
        write_results(args, settings, table, pairs)
        log(f"wrote {RESULTS / 'results.md'} and throughput.png in {settings['elapsed']:.0f} s")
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
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
