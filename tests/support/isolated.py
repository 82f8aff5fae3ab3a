#!/usr/bin/env python3
"""The one way this project's tests and checks get a network namespace of their own, which
holds nothing but a loopback interface: the service's fixed ports (8080, and 5167 for the key
service) then never meet another process's, such as a running scripts/dev.sh or another
clone's tests, and what runs there can reach nothing off the machine.

    isolated.py [--alone] [--strict] [--overlay DIR=LOWER]... COMMAND [ARG...]
        Runs COMMAND in a new network namespace (as root; otherwise inside a new user namespace
        that maps this user to itself), or as it is where none can be made. --strict: fails
        instead where none can be made (COMMAND must not reach the network, or shares a fixed
        port with what runs outside). --overlay DIR=LOWER: COMMAND sees the folder LOWER laid
        over DIR, read-only, in a mount namespace of its own (implies --strict). --alone:
        COMMAND measures time or memory, so it waits until no other such test runs on this
        machine, from this checkout or any other (a lock on ALONE_LOCK, or on the file
        VT_ALONE_LOCK names), and fails when it cannot open the lock rather than run beside
        another.
    isolated.py --probe
        Exits 0 where a network namespace can be made, 1 where none can.
    isolated.py --check [isolated]
        Once before the tests that listen: where no network namespace can be made, fails at
        once when 8080 or 5167 is taken, naming the port and the process that holds it (the
        tests would otherwise each wait for it and time out one by one). "isolated": the tests
        were set up to run side by side, each in a namespace of its own, so without namespaces
        the check fails too.

Imported, network_namespace() makes one for a process that moves between namespaces (the
benchmark's driver).

VT_NO_NETNS=1 in the environment makes it act as where no namespace can be made (a container
that forbids them), so that the fallback can be tried anywhere.
"""

import ctypes
import fcntl
import os
import socket
import struct
import sys

PORTS = (8080, 5167)  # the service's, and its key service's
# One for the machine, whoever runs them; VT_ALONE_LOCK names another (the tests of this script).
ALONE_LOCK = os.environ.get("VT_ALONE_LOCK", "/tmp/validate_token-tests-alone.lock")

CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWNET = 0x20000, 0x10000000, 0x40000000
MS_REC, MS_PRIVATE = 0x4000, 0x40000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
TCP_LISTEN = "0A"  # the state column of /proc/net/tcp
_libc = ctypes.CDLL(None, use_errno=True)


def write(path: str, text: str):
    with open(path, "w") as f:
        f.write(text)


def _fail(what: str) -> OSError:
    number = ctypes.get_errno()
    return OSError(number, f"{what}: {os.strerror(number)}")


def loopback_up():
    """Brings up the loopback interface of this thread's network namespace; a new one has it
    down."""
    # struct ifreq: the interface's name, then its flags (a short) in a 24-byte union.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def unshare(flags: int) -> str | None:
    """Moves this process into new namespaces of the kinds `flags` names (CLONE_NEW*); None
    when done, otherwise why it could not (this process is then left where it was)."""
    if os.environ.get("VT_NO_NETNS"):
        return "VT_NO_NETNS is set"
    if _libc.unshare(flags) == 0:
        return None
    # Without the privilege for that, a user namespace of its own grants it; this user stays
    # itself there, so files and processes look the same to the test.
    uid, gid = os.geteuid(), os.getegid()
    if _libc.unshare(CLONE_NEWUSER | flags) != 0:
        return str(_fail("unshare"))
    write("/proc/self/setgroups", "deny")
    write("/proc/self/uid_map", f"{uid} {uid} 1")
    write("/proc/self/gid_map", f"{gid} {gid} 1")
    return None


def enter_network_namespace() -> str | None:
    """Moves this process into a new network namespace with its loopback up; None when done,
    otherwise why it could not."""
    why = unshare(CLONE_NEWNET)
    if why is None:
        loopback_up()
    return why


def overlay(folder: str, lower: str):
    """Lays `lower` over `folder`, read-only, for this mount namespace only."""
    # Mounts must not travel back to the namespace this one was copied from.
    if _libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise _fail("making / private")
    options = f"lowerdir={lower}:{folder}".encode()
    if _libc.mount(b"overlay", folder.encode(), b"overlay", 0, options) != 0:
        raise _fail(f"mounting {lower} over {folder}")


def network_namespace() -> int:
    """A descriptor of a new network namespace with its loopback up; this thread stays where
    it was. Takes root, or a user namespace of this process's own (under isolated.py)."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.unshare(CLONE_NEWNET) != 0:
            raise _fail("unshare(CLONE_NEWNET)")
        try:
            loopback_up()
            return os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        finally:
            if _libc.setns(home, CLONE_NEWNET) != 0:
                raise _fail("setns back")
    finally:
        os.close(home)


def listening_inodes(port: int) -> list[str]:
    """The inodes of the sockets listening on `port`, on any address of this namespace."""
    inodes = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == TCP_LISTEN and int(local.rsplit(":", 1)[1], 16) == port:
                inodes.append(inode)
    return inodes


def holders(inodes: list[str]) -> list[str]:
    """'pid 123 (command line)' for each process with one of these sockets open."""
    wanted = {f"socket:[{inode}]" for inode in inodes}
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if not any(os.readlink(f"/proc/{pid}/fd/{fd}") in wanted for fd in fds):
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # gone meanwhile, or not ours to look at
            continue
        found.append(f"pid {pid} ({command})")
    return found


def taken(port: int) -> str | None:
    """None when `port` is free on every address, otherwise what holds it."""
    inodes = listening_inodes(port)
    if not inodes:
        # Bound without listening, or not shown in /proc: binding says whether it is free.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("", port))
                return None
            except OSError as e:
                return f"a socket this user cannot see ({e.strerror})"
    return ", ".join(holders(inodes)) or "a process this user cannot see"


def check(mode: str) -> int:
    why = enter_network_namespace()
    if why is None:
        print("each test that listens runs in a network namespace of its own", flush=True)
        return 0
    print(f"no network namespace can be made here ({why})", flush=True)
    status = 0
    if mode == "isolated":
        print("the tests were set up to run side by side, each in a network namespace of its "
              "own; configure again where none can be made (cmake --preset test) to run them "
              "one at a time", file=sys.stderr)
        status = 1
    for port in PORTS:
        holder = taken(port)
        if holder:
            print(f"port {port} is taken by {holder}; the tests that listen need it: stop that "
                  "process (scripts/dev.sh?) or run them where network namespaces can be made",
                  file=sys.stderr)
            status = 1
    if status == 0:
        print(f"ports {' and '.join(map(str, PORTS))} are free; the tests that listen use them "
              "one at a time")
    return status


def open_lock(path: str) -> int:
    """The lock file opened for reading, made where it is missing. One that exists is opened
    without O_CREAT: in a sticky folder such as /tmp under fs.protected_regular, that open of
    another user's file fails even where its mode lets everyone read it."""
    while True:
        try:
            return os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            pass
        try:
            return os.open(path, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:  # made meanwhile by another run
            continue


def wait_alone():
    """Holds ALONE_LOCK until this process and what it runs have ended; exits when the lock
    cannot be had, as a test that measures must not run beside another."""
    try:
        fd = open_lock(ALONE_LOCK)
    except OSError as e:
        sys.exit(f"isolated.py: cannot open the lock {ALONE_LOCK} ({e.strerror}), so this test "
                 "cannot run alone: remove the file or set VT_ALONE_LOCK to a path of your own")
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"waiting for another test that runs alone on this machine ({ALONE_LOCK})",
              flush=True)
        fcntl.flock(fd, fcntl.LOCK_EX)
    os.set_inheritable(fd, True)  # held by COMMAND, which the process becomes


def main(args: list[str]) -> int:
    if args == ["--probe"]:
        return 0 if enter_network_namespace() is None else 1
    if args[:1] == ["--check"] and len(args) <= 2:
        return check(args[1] if len(args) == 2 else "")
    alone, strict, overlays = False, False, []
    while args[:1] in (["--alone"], ["--strict"], ["--overlay"]):
        option, args = args[0], args[1:]
        alone |= option == "--alone"
        strict |= option != "--alone"
        if option == "--overlay":
            if "=" not in (args[:1] or [""])[0]:
                args = []  # the usage below
                break
            overlays.append(args[0].split("=", 1))
            args = args[1:]
    if not args or args[0].startswith("--"):
        print(__doc__, file=sys.stderr)
        return 2
    if alone:
        wait_alone()
    why = unshare(CLONE_NEWNET | (CLONE_NEWNS if overlays else 0))
    if why is not None and strict:
        sys.exit(f"isolated.py: no namespace can be made here ({why}), and {args[0]} must "
                 "run in one")
    if why is None:  # where none can be made, the test runs beside everything else
        loopback_up()
        for folder, lower in overlays:
            try:
                overlay(folder, lower)
            except OSError as e:
                sys.exit(f"isolated.py: {e.strerror}")
    os.execvp(args[0], args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
