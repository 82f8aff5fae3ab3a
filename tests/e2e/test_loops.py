"""Which socket loop the real binary serves with on Linux: io_uring's where the kernel gives it,
else epoll's, with the same answers and nothing written to the console either way.

The loop shows in the process's descriptors: each io_uring loop holds an io_uring instance
("anon_inode:[io_uring]"), the epoll loop none. VT_NO_IO_URING names the launcher that forbids
io_uring with a seccomp filter (tests/support/no_io_uring.cpp), as container runtimes do.
"""

import ctypes
import os
import platform
import resource
import secrets
import shutil
import struct
import unittest

import harness

KEY = b"e2e-loops-key-" + secrets.token_hex(12).encode()
NO_IO_URING = os.environ.get("VT_NO_IO_URING", "")

def io_uring_instances(pid: int) -> int:
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{name}") == "anon_inode:[io_uring]"
        except OSError:
            pass  # closed meanwhile
    return count


def kernel_gives_io_uring() -> bool:
    """Whether this process may set up a ring of the kind the service's loops use (deferred
    completion work: kernel 6.1 or later), with io_uring neither missing nor forbidden."""
    io_uring_setup = 425  # the same number on x86-64 and AArch64, the machines tested here
    params = ctypes.create_string_buffer(120)  # struct io_uring_params, zeroed
    flags = (1 << 12) | (1 << 13)  # IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN
    struct.pack_into("I", params, 8, flags)
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.syscall(io_uring_setup, 4, params)
    if fd < 0:
        return False
    os.close(fd)
    return True


@unittest.skipUnless(platform.system() == "Linux" and platform.machine() in ("x86_64", "aarch64")
                     and not harness.LAUNCHER and NO_IO_URING,
                     "Linux only, without a launcher of its own, with VT_NO_IO_URING set")
class loop_choice_test(unittest.TestCase):
    def setUp(self):
        self.keys = harness.key_service(harness.key_answer(body=KEY))
        self.addCleanup(self.keys.stop)

    def serve_and_count(self, launcher: list) -> tuple[int, int]:
        """Starts the service under `launcher`, checks that it answers as always, and returns the
        io_uring instances it held while serving and the cores it may run on (its loops)."""
        saved = harness.LAUNCHER
        harness.LAUNCHER = launcher
        try:
            svc = harness.service()
        finally:
            harness.LAUNCHER = saved
        try:
            svc.wait_healthy()
            instances = io_uring_instances(svc.proc.pid)
            loops = len(os.sched_getaffinity(svc.proc.pid))
            r = harness.request("POST", "/validate_token", '{"token":"%s"}' % harness.mint(KEY))
            self.assertEqual((r.status, r.body), (200, b"alice"))
            self.assertEqual(harness.request("GET", "/healthz").status, 200)
        finally:
            out, err = svc.kill()
        self.assertEqual((out, err), (b"", b""), "the console was not silent")
        return instances, loops

    def test_io_uring_where_the_kernel_gives_it(self):
        # One ring per loop, and one loop per core the service may run on.
        instances, loops = self.serve_and_count([])
        self.assertEqual(instances, loops if kernel_gives_io_uring() else 0)

    def test_epoll_where_io_uring_is_forbidden(self):
        # EPERM: a seccomp filter or kernel.io_uring_disabled; ENOSYS: a kernel without io_uring.
        for error in ("EPERM", "ENOSYS"):
            with self.subTest(error=error):
                instances, _ = self.serve_and_count([NO_IO_URING, "--errno", error])
                self.assertEqual(instances, 0)

    def test_epoll_where_locked_memory_holds_too_few_rings(self):
        # Each ring takes locked memory (RLIMIT_MEMLOCK, for a process without CAP_IPC_LOCK).
        # The service checks io_uring with one ring, then sets one up per loop: where the limit
        # held the first but not all of them, it failed to start; it must serve with epoll.
        cores = sorted(os.sched_getaffinity(0))
        if not kernel_gives_io_uring() or len(cores) < 2 or not shutil.which("prlimit"):
            self.skipTest("needs io_uring, two cores and prlimit")

        def limited(limit: int, on: list[int]) -> list:
            drop = ["setpriv", "--bounding-set=-ipc_lock"] if os.geteuid() == 0 else []
            return (["taskset", "-c", ",".join(map(str, on))] + drop
                    + ["prlimit", f"--memlock={limit}:{limit}"])

        # Kernels that charge io_uring's memory to the memory cgroup instead let every ring be
        # set up whatever the limit: there is nothing to fall back from.
        instances, loops = self.serve_and_count(limited(0, cores[:2]))
        if instances == loops:
            self.skipTest("this kernel does not count io_uring rings as locked memory")

        # The least locked memory with which one loop serves with io_uring, to a page.
        hard = resource.getrlimit(resource.RLIMIT_MEMLOCK)[1]
        if hard == resource.RLIM_INFINITY:
            hard = 64 << 20
        page, low, high = 4096, 0, min(hard, 16 << 20)
        instances, _ = self.serve_and_count(limited(high, cores[:1]))
        if instances == 0:
            self.skipTest(f"no io_uring with {high} bytes of locked memory")
        while high - low > page:
            middle = (low + high) // 2 // page * page
            instances, _ = self.serve_and_count(limited(middle, cores[:1]))
            low, high = (low, middle) if instances else (middle, high)

        # Just below it two loops cannot both have a ring; with room to spare they do.
        instances, loops = self.serve_and_count(limited(high - page, cores[:2]))
        self.assertEqual((instances, loops), (0, 2))
        instances, loops = self.serve_and_count(limited(min(4 * high, hard), cores[:2]))
        self.assertEqual((instances, loops), (2, 2))


if __name__ == "__main__":
    unittest.main()
