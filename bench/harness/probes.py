"""What the driver measures beside wrk's figures, and the network namespace the second copy of
the service runs in.

- which socket loop a service process serves with (its /proc/<pid>/fd),
- system calls per request (perf stat on the raw_syscalls:sys_enter tracepoint, else strace -c),
- resident bytes per idle keep-alive connection (VmRSS of the server's processes).
"""

import contextlib
import ctypes
import errno
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
import isolated  # noqa: E402  (the one way the project makes a network namespace)

LOOPBACK = "127.0.0.1"
CLONE_NEWNET = 0x40000000  # <sched.h>
# Descriptor targets that tell the Linux socket loops apart: the io_uring loop holds one ring
# per event loop and no epoll instance.
RING, EPOLL = "anon_inode:[io_uring]", "anon_inode:[eventpoll]"

_libc = ctypes.CDLL(None, use_errno=True)


def _check(status: int, what: str) -> None:
    if status != 0:
        number = ctypes.get_errno()
        raise OSError(number, f"{what}: {os.strerror(number)}")


def _own_namespace() -> int:
    return os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)


def new_network_namespace() -> int:
    """A new network namespace with its loopback up, as a descriptor; the caller stays where it
    was. Needs root (or a user namespace of the driver's own)."""
    return isolated.network_namespace()


@contextlib.contextmanager
def inside(namespace: int | None):
    """Sockets made and processes started within run in `namespace` (None: where we are).
    The driver has one thread; setns moves only the calling one."""
    if namespace is None:
        yield
        return
    home = _own_namespace()
    try:
        _check(_libc.setns(namespace, CLONE_NEWNET), "setns")
        try:
            yield
        finally:
            _check(_libc.setns(home, CLONE_NEWNET), "setns back")
    finally:
        os.close(home)


def descriptor_kinds(pid: int) -> dict[str, int]:
    """How many of the process's descriptors point at each anonymous inode kind."""
    kinds: dict[str, int] = {}
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        with contextlib.suppress(OSError):  # closed meanwhile
            target = os.readlink(fd)
            if target.startswith("anon_inode:"):
                kinds[target] = kinds.get(target, 0) + 1
    return kinds


def loop_problem(name: str, pid: int, expected: str) -> str:
    """Empty when process `pid` serves with the socket loop `expected` ("io_uring" or "epoll"),
    else why the benchmark must not go on."""
    kinds = descriptor_kinds(pid)
    rings, epolls = kinds.get(RING, 0), kinds.get(EPOLL, 0)
    if expected == "io_uring" and rings == 0:
        return (f"{name} is meant to serve with io_uring but holds no {RING} descriptor (it fell "
                f"back to epoll: {epolls} {EPOLL}); is io_uring allowed in this build and on "
                "this system (kernel, seccomp, io_uring_disabled)?")
    if expected == "epoll" and (rings or not epolls):
        return (f"{name} is meant to serve with epoll but holds {rings} {RING} and {epolls} "
                f"{EPOLL} descriptors; is it started under the no_io_uring launcher?")
    return ""


def loop_evidence(pid: int) -> str:
    kinds = descriptor_kinds(pid)
    return f"{kinds.get(RING, 0)} io_uring, {kinds.get(EPOLL, 0)} eventpoll descriptors"


# ---- system calls per request ----

def syscall_counter() -> str:
    """'perf' when perf can count raw_syscalls:sys_enter of another process on this kernel,
    'strace' when only strace is there, '' when neither works."""
    probe = subprocess.Popen(["sleep", "5"])
    try:
        done = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p",
                               str(probe.pid), "--", "sleep", "0.2"],
                              capture_output=True, text=True, timeout=30)
        if done.returncode == 0 and re.search(r"^(\d+|<not counted>),", done.stderr, re.M):
            return "perf"
    except (OSError, subprocess.SubprocessError):
        pass
    finally:
        probe.kill()
        probe.wait()
    with contextlib.suppress(OSError, subprocess.SubprocessError):
        if subprocess.run(["strace", "-V"], capture_output=True, timeout=10).returncode == 0:
            return "strace"
    return ""


def counter_version(counter: str) -> str:
    """'perf 6.1.194', 'strace 6.1', or the bare name when it does not say."""
    with contextlib.suppress(OSError, subprocess.SubprocessError):
        done = subprocess.run([counter, "--version" if counter == "perf" else "-V"],
                              capture_output=True, text=True, timeout=10)
        version = re.search(r"version\s+(\S+)", done.stdout)
        if version:
            return f"{counter} {version[1]}"
    return counter


def count_syscalls(counter: str, pids: list[int], run_load, work: Path) -> tuple[int, dict]:
    """System calls the processes `pids` (all their threads) entered while run_load() ran, and
    what run_load returned (wrk's figures)."""
    out = work / f"syscalls-{pids[0]}.txt"
    if counter == "perf":
        argv = ["perf", "stat", "-x,", "-o", str(out), "-e", "raw_syscalls:sys_enter",
                "-p", ",".join(map(str, pids))]
    else:
        argv = ["strace", "-c", "-f", "-q", "-o", str(out), *(f"-p{p}" for p in pids)]
    counting = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(0.5)  # attached by then; an idle server makes a few calls a second at most
        if counting.poll() is not None:
            raise RuntimeError(f"{counter} stopped before the load: {counting.stderr.read()}")
        figures = run_load()
    finally:
        with contextlib.suppress(ProcessLookupError):
            counting.send_signal(signal.SIGINT)
        try:
            counting.wait(timeout=30)
        except subprocess.TimeoutExpired:
            counting.kill()
            counting.wait()
    text = out.read_text() if out.exists() else ""
    if counter == "perf":
        match = re.search(r"^(\d+),[^,]*,raw_syscalls:sys_enter", text, re.M)
    else:  # strace -c ends with "100.00 <seconds> <usecs/call> <calls> [<errors>] total"
        match = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total\s*$", text, re.M)
    if match is None:
        raise RuntimeError(f"{counter} gave no count of system calls:\n{text}"
                           f"{counting.stderr.read() if counting.stderr else ''}")
    return int(match[1]), figures


# ---- resident memory per idle connection ----

HEALTH_REQUEST = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
CONNECTING_AT_ONCE = 256  # under the listen backlogs, so no SYN waits for a retransmit


def rss_kib(pids: list[int]) -> int:
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            total += next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
    return total


def _answered(data: bytearray) -> bool:
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    length = re.search(rb"\r\ncontent-length:\s*(\d+)", data[:head_end], re.I)
    return len(data) - head_end - 4 >= (int(length[1]) if length else 0)


def open_answered(port: int, count: int, deadline_s: float = 60.0) -> tuple[list, str]:
    """`count` connections to `port`, each having sent GET /healthz and read a 200 answer;
    returns the open ones and a note of what went wrong (empty when nothing did)."""
    chooser = selectors.DefaultSelector()
    ready, failures, launched, waiting = [], {}, 0, 0
    deadline = time.monotonic() + deadline_s

    def fail(s: socket.socket, why: str) -> None:
        failures[why] = failures.get(why, 0) + 1
        with contextlib.suppress(KeyError, ValueError):
            chooser.unregister(s)
        s.close()

    try:
        while (launched < count or waiting) and time.monotonic() < deadline:
            while launched < count and waiting < CONNECTING_AT_ONCE:
                launched += 1
                s = socket.socket()
                s.setblocking(False)
                status = s.connect_ex((LOOPBACK, port))
                if status not in (0, errno.EINPROGRESS):
                    fail(s, f"connect: {os.strerror(status)}")
                    continue
                # registered for writing: connecting; for reading: the answer's bytes so far
                chooser.register(s, selectors.EVENT_WRITE, bytearray())
                waiting += 1
            for key, _ in chooser.select(timeout=1.0):
                s, data = key.fileobj, key.data
                if key.events == selectors.EVENT_WRITE:
                    status = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if status:
                        waiting -= 1
                        fail(s, f"connect: {os.strerror(status)}")
                        continue
                    s.send(HEALTH_REQUEST)  # a few bytes into an empty send buffer
                    chooser.modify(s, selectors.EVENT_READ, data)
                    continue
                try:
                    chunk = s.recv(4096)
                except OSError as e:
                    chunk, why = b"", f"recv: {e.strerror}"
                else:
                    why = "closed before answering"
                if not chunk:
                    waiting -= 1
                    fail(s, why)
                    continue
                data += chunk
                if _answered(data):
                    waiting -= 1
                    chooser.unregister(s)
                    if data.startswith((b"HTTP/1.1 200", b"HTTP/1.0 200")):
                        ready.append(s)
                    else:
                        fail(s, f"answered {bytes(data[:12])!r}")
        for key in list(chooser.get_map().values()):
            fail(key.fileobj, "no answer in time")
        if launched < count:
            failures["not attempted in time"] = count - launched
    finally:
        chooser.close()
    return ready, "; ".join(f"{n} {why}" for why, n in failures.items())


def still_open(connections: list) -> int:
    """How many of the answered connections the server has not closed (nothing to read)."""
    chooser = selectors.DefaultSelector()
    try:
        for s in connections:
            chooser.register(s, selectors.EVENT_READ)
        return len(connections) - len(chooser.select(timeout=0))
    finally:
        chooser.close()


def idle_connection_bytes(port: int, pids: list[int], count: int) -> dict:
    """Resident bytes the server's processes hold per idle keep-alive connection: VmRSS with
    `count` connections open, each after one answered GET /healthz, minus VmRSS before."""
    before = rss_kib(pids)
    started = time.monotonic()
    connections, problems = open_answered(port, count)
    opened_s = time.monotonic() - started
    try:
        time.sleep(1.0)  # the server settles; its answers' buffers go back
        after = rss_kib(pids)
        held = still_open(connections)
    finally:
        for s in connections:
            s.close()
    return {"count": count, "answered": len(connections), "held": held, "opened_s": opened_s,
            "before_kib": before, "after_kib": after, "problems": problems,
            "bytes_per_connection": (after - before) * 1024 / max(len(connections), 1)}
