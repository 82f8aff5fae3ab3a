"""The driver's figures as bench/results/results.md and throughput.png."""

import itertools
import os
import platform
import re
import statistics
import subprocess
from pathlib import Path

HARNESS = Path(__file__).resolve().parent
REPO = HARNESS.parents[1]
RESULTS = REPO / "bench" / "results"
RAW = RESULTS / "raw"
FIGURES = ("rps", "p50_us", "p99_us", "cpu_us_per_request")
RATIOS = ("rps", "cpu_us_per_request", "p99_us")  # service loop ÷ nginx, within each round


def median_range(values: list[float]) -> tuple[float, float, float] | None:
    return (statistics.median(values), min(values), max(values)) if values else None


def summarise(runs: list[dict], services: list[str], references: list[str]) -> dict:
    """Per (load, server): medians and ranges; per (load, service, nginx): the ratios of that
    service loop to that nginx taken within each round, their median and range."""
    table = {}
    for load in dict.fromkeys(r["load"] for r in runs):
        rounds = {}
        for r in runs:
            if r["load"] == load:
                rounds.setdefault(r["round"], {})[r["server"]] = r
        for server in [*services, *references]:
            rs = [rnd[server] for rnd in rounds.values()]
            table[(load, server)] = {
                **{k: median_range([r[k] for r in rs]) for k in FIGURES},
                **{k: sum(r[k] for r in rs) for k in ("non_2xx", "requests", "socket_errors")}}
        for service, reference in itertools.product(services, references):
            table[(load, service, reference)] = {
                k: median_range([rnd[service][k] / rnd[reference][k] for rnd in rounds.values()
                                 if rnd[reference][k] > 0])
                for k in RATIOS}
    return table


def write_plot(table: dict, loads: list[str], servers: list[str], subtitle: str) -> str:
    """throughput.png from the medians; an empty string, or why it was not written."""
    with open(RAW / "plot.dat", "w") as f:
        for load in loads:
            columns = [load.replace("-", " ")]
            for server in servers:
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


def span(values, fmt="{:,.0f}") -> str:
    return "n/a" if values is None else \
        f"{fmt.format(values[0])} [{fmt.format(values[1])}–{fmt.format(values[2])}]"


def header(args, settings: dict, plan: dict) -> list[str]:
    model = re.search(r"^model name\s*:\s*(.*)$", Path("/proc/cpuinfo").read_text(), re.MULTILINE)
    dirty = output_of(["git", "-C", str(REPO), "status", "--porcelain", "--", "backend"]) \
        not in ("", "?")
    io_uring, epoll = plan["services"]
    idle_count = next(iter(settings["idle"].values()))["count"]
    return [
        "# Benchmark: validate_token's io_uring and epoll loops beside nginx answering a fixed "
        "200 \"alice\"", "",
        f"- {settings['date']}, `{args.command}`: {args.rounds} rounds of {len(plan['loads'])} "
        f"loads × {len(plan['servers'])} servers in turn, {settings['seconds']} s per "
        f"`wrk -t1 -c<N> --latency` run, then {len(settings['pairs'])} back-to-back p99 pairs, "
        f"then per server a system call count and an idle connection count; "
        f"{settings['elapsed']:.0f} s in all.",
        f"- {os.cpu_count()} × {model[1] if model else 'CPU'}, Linux {platform.release()}; load "
        f"average before {settings['loads_before']}, after {settings['loads_after']} (the machine "
        "may be shared: compare within a round).",
        f"- validate_token: Release build of "
        f"{output_of(['git', '-C', str(REPO), 'rev-parse', '--short', 'HEAD'])}"
        f"{' with uncommitted changes under backend/' if dirty else ''}, RLIMIT_NOFILE 65536 as "
        f"it sets itself. `{io_uring}`: the binary as it starts ({settings['loops'][io_uring]}). "
        f"`{epoll}`: the same binary under the no_io_uring launcher, which makes io_uring_setup "
        f"fail, so it falls back to epoll ({settings['loops'][epoll]}); it runs in a network "
        "namespace of its own, with a key service of its own, as both copies listen on port 8080. "
        "Each copy's loop is checked from its descriptors before the runs.",
        f"- Reference: {output_of(['nginx', '-v']).replace('nginx version: ', '')}, "
        f"`return 200 \"alice\";`, 1 or 2 workers. {output_of(['wrk', '-v']).split(' [')[0]}; "
        f"{settings['cores']}.",
        "- Loads: bench/harness/valid.lua (a valid token), mix.lua (3 of 5 requests refused). CPU "
        "µs/request: the server's utime+stime from /proc ÷ requests wrk counted.",
        f"- System calls/request: {settings['counter']} counting the system calls the server's "
        f"processes (all threads) enter during a {settings['syscall_seconds']} s "
        f"{plan['syscall_load']} run of its own, ÷ requests wrk counted in it. Counting slows the "
        "server, so these runs are not among the timed ones.",
        f"- Idle bytes/connection: VmRSS of the server's processes with {idle_count:,} keep-alive "
        "connections open, each after one answered GET /healthz and then idle for 1 s, minus "
        "VmRSS before they opened, ÷ the connections.", ""]


def loads_section(settings: dict, table: dict, plan: dict) -> list[str]:
    """Each load against each server, then each service loop against each nginx, and the plot."""
    services, references, servers = plan["services"], plan["references"], plan["servers"]
    lines = [
        "Medians of the rounds [min–max].", "",
        "| load | server | req/s | p50 µs | p99 µs | CPU µs/request | non-2xx | socket errors |",
        "|---|---|---|---|---|---|---|---|"]
    for load, server in itertools.product(plan["loads"], servers):
        s = table[(load, server)]
        cells = [span(s["rps"]), f"{s['p50_us'][0]:,.0f}", span(s["p99_us"]),
                 span(s["cpu_us_per_request"], "{:.2f}"), f"{s['non_2xx']:,} of {s['requests']:,}",
                 f"{s['socket_errors']:,}"]
        lines.append(f"| {load} | {server} | {' | '.join(cells)} |")
    lines += ["", "Each service loop ÷ each nginx: the ratios taken within each round, their median "
              "[min–max].", "",
              "| load | server | " + " | ".join(f"÷ {r} {k}" for r in references
                                              for k in ("req/s", "CPU", "p99")) + " |",
              "|---|---|" + "---|" * (3 * len(references))]
    for load, service in itertools.product(plan["loads"], services):
        cells = [span(table[(load, service, r)][k], "{:.2f}") for r in references for k in RATIOS]
        lines.append(f"| {load} | {service} | {' | '.join(cells)} |")
    lines += ["", "![CPU per request and throughput](throughput.png)", ""]
    if settings["plot_problem"]:
        lines += [f"(Plot not written: {settings['plot_problem']})", ""]
    return lines


def per_server_section(settings: dict, table: dict, plan: dict) -> list[str]:
    """CPU, system calls and idle connections' memory, one row per server."""
    lines = ["## CPU, system calls and resident memory per server", "",
             f"CPU µs/request: median of the rounds at {plan['syscall_load']}, as above.", "",
             "| server | CPU µs/request | system calls/request | calls ÷ requests | "
             "idle bytes/connection | connections held | opened in |",
             "|---|---|---|---|---|---|---|"]
    for server in plan["servers"]:
        calls, idle = settings["syscalls"][server], settings["idle"][server]
        held = f"{idle['held']:,} of {idle['count']:,}" + \
            (f" ({idle['problems']})" if idle["problems"] else "")
        lines.append(
            f"| {server} | {table[(plan['syscall_load'], server)]['cpu_us_per_request'][0]:.2f} | "
            f"{calls['per_request']:.2f} | {calls['calls']:,} ÷ {calls['requests']:,} | "
            f"{idle['bytes_per_connection']:,.0f} | {held} | {idle['opened_s']:.1f} s |")
    lines.append("")
    return lines


def pairs_section(settings: dict, plan: dict) -> list[str]:
    """How often each service loop's p99 was at most the reference's, run back to back."""
    pairs, services = settings["pairs"], plan["services"]
    if not pairs:
        return []
    reference = plan["pair_reference"]
    lines = [f"## p99 in back-to-back pairs ({plan['pair_load']}, "
             f"{settings['pair_seconds']} s each)", "",
             f"Each turn runs {services[0]}, {reference}, {services[1]}, the order reversed "
             f"every other turn, so each service loop runs right before or after {reference}.",
             ""]
    for service in services:
        ratios = [p[service] / p[reference] for p in pairs if p[reference] > 0]
        lines.append(
            f"- {service}'s p99 was at most {reference}'s in "
            f"{sum(p[service] <= p[reference] for p in pairs)} of {len(pairs)} pairs; median "
            f"ratio {statistics.median(ratios) if ratios else float('nan'):.2f}×, median p99 "
            f"{statistics.median(p[service] for p in pairs):,.0f} µs vs "
            f"{statistics.median(p[reference] for p in pairs):,.0f} µs.")
    lines.append("")
    return lines


def memory_section(settings: dict, plan: dict) -> list[str]:
    lines = ["## Resident memory of validate_token (VmRSS)", "",
             "| server | idle after start | peak under load (VmHWM) | idle after the runs |",
             "|---|---|---|---|"]
    for service in plan["services"]:
        m = settings["memory"][service]
        lines.append(f"| {service} | {m['start_kib'] / 1024:.1f} MiB | "
                     f"{m['peak_kib'] / 1024:.1f} MiB | {m['after_kib'] / 1024:.1f} MiB |")
    return lines + ["", "With thousands of idle or hostile connections: the fault tests "
                    "(tests/fault).", "", "Every run's figures: `bench/results/raw/runs.csv` "
                    "(not committed).", ""]


def write_results(args, settings: dict, table: dict, plan: dict) -> None:
    lines = (header(args, settings, plan) + loads_section(settings, table, plan)
             + per_server_section(settings, table, plan) + pairs_section(settings, plan)
             + memory_section(settings, plan))
    (RESULTS / "results.md").write_text("\n".join(lines))
