"""What a memory dump of the running service gives away: nothing of the signing key.

The real binary is started against the scripted key service with a random key, serves a few
tokens of each HMAC algorithm, and is dumped with gdb's gcore. The dump is then searched for
the key as it came over the wire, and for everything derived from it that signs as well as the
key does: the key block (the key's hash for keys longer than a block), the key block XORed with
the HMAC pads, the SHA-2 states after those padded blocks (the service keeps these), and the
message schedule of the padded blocks as SHA-2 code leaves it on a stack (each word plus its
round constant).

gcore runs as root, and root may read the memory of a process that has made itself
non-dumpable, so what keeps the prepared states out of this dump is their pages being marked
not to be dumped; the transient copies must have been wiped. The service is run as the user
"nobody" so that its being non-dumpable can be seen as well: the kernel then gives its /proc
files to root.
"""

import hashlib
import hmac
import math
import os
import pwd
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass

from harness import (LAUNCHER, PORT_WAIT, START_TIMEOUT, key_answer, key_service, mint,
                     port_open, request)

# ---------------------------------------------------------------- SHA-2, from its definition
# hashlib does not expose the state after a block, which is what the service keeps.


def _primes(count):
    found = []
    n = 2
    while len(found) < count:
        if all(n % p for p in found if p * p <= n):
            found.append(n)
        n += 1
    return found


def _iroot(n, k):
    """The integer k-th root of n, rounded down."""
    x = 1 << ((n.bit_length() + k - 1) // k)
    while True:
        y = ((k - 1) * x + n // x ** (k - 1)) // k
        if y >= x:
            return x
        x = y


def _fraction_bits(p, k, bits):
    """The first `bits` bits of the fractional part of the k-th root of p."""
    return _iroot(p << (bits * k), k) % (1 << bits)


@dataclass(frozen=True)
class sha2:
    name: str
    bits: int  # word size
    block: int  # bytes per block
    rounds: int
    sigma: tuple  # big sigma 0, big sigma 1, small sigma 0, small sigma 1 (last: a shift)
    iv_primes: tuple  # indexes of the primes whose square roots give the initial state

    @property
    def constants(self):
        return [_fraction_bits(p, 3, self.bits) for p in _primes(self.rounds)]

    @property
    def initial_state(self):
        primes = _primes(16)
        return [_fraction_bits(primes[i], 2, self.bits) for i in self.iv_primes]

    @property
    def word(self):
        return "I" if self.bits == 32 else "Q"

    def compress(self, state, block):
        mask = (1 << self.bits) - 1

        def rotr(x, n):
            return ((x >> n) | (x << (self.bits - n))) & mask

        def big(x, r):
            return rotr(x, r[0]) ^ rotr(x, r[1]) ^ rotr(x, r[2])

        def small(x, r):
            return rotr(x, r[0]) ^ rotr(x, r[1]) ^ (x >> r[2])

        s0, s1, w0, w1 = self.sigma
        k = self.constants
        w = list(struct.unpack(f">16{self.word}", block))
        for t in range(16, self.rounds):
            w.append((small(w[t - 15], w0) + w[t - 16] + small(w[t - 2], w1) + w[t - 7]) & mask)
        a, b, c, d, e, f, g, h = state
        for t in range(self.rounds):
            t1 = h + big(e, s1) + ((e & f) ^ (~e & g)) + k[t] + w[t]
            t2 = big(a, s0) + ((a & b) ^ (a & c) ^ (b & c))
            a, b, c, d, e, f, g, h = (t1 + t2) & mask, a, b, c, (d + t1) & mask, e, f, g
        return [(x + y) & mask for x, y in zip(state, (a, b, c, d, e, f, g, h))]

    def finish(self, state, data, already):
        """The digest of `data` continued from `state`, after `already` bytes were hashed."""
        length = (already + len(data)) * 8
        data += b"\x80" + b"\0" * ((self.block - 2 * self.bits // 8 - 1 - len(data))
                                   % self.block)
        data += length.to_bytes(2 * self.bits // 8, "big")
        for i in range(0, len(data), self.block):
            state = self.compress(state, data[i:i + self.block])
        return b"".join(x.to_bytes(self.bits // 8, "big") for x in state)[:hashlib.new(
            self.name).digest_size]


SHA256 = sha2("sha256", 32, 64, 64, ((2, 13, 22), (6, 11, 25), (7, 18, 3), (17, 19, 10)),
              tuple(range(8)))
SHA512_SIGMA = ((28, 34, 39), (14, 18, 41), (1, 8, 7), (19, 61, 6))
SHA384 = sha2("sha384", 64, 128, 80, SHA512_SIGMA, tuple(range(8, 16)))
SHA512 = sha2("sha512", 64, 128, 80, SHA512_SIGMA, tuple(range(8)))
HASHES = {"HS256": SHA256, "HS384": SHA384, "HS512": SHA512}


def block_key(h: sha2, key: bytes) -> bytes:
    """The key as HMAC pads it to a block: a key longer than a block is hashed first."""
    return hashlib.new(h.name, key).digest() if len(key) > h.block else key


def inner_outer_states(h: sha2, key: bytes):
    block = block_key(h, key).ljust(h.block, b"\0")
    return [h.compress(h.initial_state, bytes(b ^ pad for b in block)) for pad in (0x36, 0x5C)]


def hmac_material(h: sha2, key: bytes) -> dict:
    """Every secret a HMAC of `key` with `h` derives: name -> (bytes, how many of its leading
    bytes come from the key; the rest is known padding)."""
    out = {}
    short_key = block_key(h, key)
    if short_key != key:
        out[f"{h.name} of the key"] = (short_key, len(short_key))
    block = short_key.ljust(h.block, b"\0")
    word_bytes = h.bits // 8
    mask = (1 << h.bits) - 1
    for pad_name, pad in (("inner", 0x36), ("outer", 0x5C)):
        padded = bytes(b ^ pad for b in block)
        out[f"{h.name} {pad_name} padded key block"] = (padded, len(short_key))
        state = h.compress(h.initial_state, padded)
        for order, endian in (("<", "little"), (">", "big")):
            packed = struct.pack(f"{order}8{h.word}", *state)
            out[f"{h.name} {pad_name} state ({endian}-endian words)"] = (packed, len(packed))
        words = struct.unpack(f">16{h.word}", padded)
        scheduled = [(w + k) & mask for w, k in zip(words, h.constants)]
        out[f"{h.name} {pad_name} block schedule (words plus constants)"] = (
            struct.pack(f"<16{h.word}", *scheduled),
            math.ceil(len(short_key) / word_bytes) * word_bytes)
    return out


# ---------------------------------------------------------------- searching a core file

WINDOW = 16  # bytes: a run this long of a random secret cannot turn up by chance
MIN_SECRET_BYTES = 12  # each window holds at least this many bytes that come from the key


def windows(data: bytes, secret_bytes: int):
    """Pieces of `data` to look for, so that a copy whose start or end was overwritten (a freed
    heap block loses its first bytes to the allocator) is still found."""
    if len(data) <= WINDOW:
        return [(0, data)]
    last = min(len(data) - WINDOW, max(0, secret_bytes - MIN_SECRET_BYTES))
    return [(i, data[i:i + WINDOW]) for i in range(0, last + 1, 4)]


PAGE = 4096


def searchable_runs(core: bytes):
    """(virtual address or None, bytes) of the parts of an ELF64 core file worth searching:
    the notes (thread registers) and, of the loaded segments, each run of pages that are not
    all zero. Most of a dump is untouched stack and heap: leaving it out makes the search fast."""
    assert core[:4] == b"\x7fELF" and core[4] == 2, "not an ELF64 core file"
    phoff, = struct.unpack_from("<Q", core, 32)
    entry_size, count = struct.unpack_from("<HH", core, 54)
    runs = []
    for i in range(count):
        header = phoff + i * entry_size
        kind, _, offset, vaddr, _, size = struct.unpack_from("<IIQQQQ", core, header)
        if kind == 4:  # PT_NOTE
            runs.append((None, core[offset:offset + size]))
        if kind != 1:  # PT_LOAD
            continue
        first = None  # the first page of the run of non-zero pages being gathered
        for page in range(0, size + PAGE, PAGE):
            length = min(PAGE, size - page)
            blank = length <= 0 or core.count(0, offset + page, offset + page + length) == length
            if not blank and first is None:
                first = page
            elif blank and first is not None:
                end = min(page, size)
                runs.append((vaddr + first, core[offset + first:offset + end]))
                first = None
    return runs


def mapping_of(address: int, maps: list) -> str:
    for start, end, name in maps:
        if start <= address < end:
            return name or "anonymous"
    return "?"


def find_secrets(core: bytes, secrets: dict, maps: list) -> list:
    """Every place where a piece of a secret is found, one line per needle and address."""
    runs = searchable_runs(core)
    found = {}
    for name, (data, secret_bytes) in secrets.items():
        for at, piece in windows(data, secret_bytes):
            for base, run in runs:
                start = run.find(piece)
                while start != -1:
                    if base is None:
                        where = "the notes (thread registers)"
                    else:
                        address = base + start - at
                        where = f"{address:#x} ({mapping_of(address, maps)})"
                    found.setdefault(name, set()).add(where)
                    start = run.find(piece, start + 1)
    return [f"{name} at {where}" for name in sorted(found) for where in sorted(found[name])]


def read_maps(pid: int) -> list:
    maps = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split(maxsplit=5)
            start, end = (int(x, 16) for x in fields[0].split("-"))
            maps.append((start, end, fields[5].strip() if len(fields) > 5 else ""))
    return maps


# ---------------------------------------------------------------- the test

@unittest.skipIf(LAUNCHER, "the dump is taken of a Linux process")
@unittest.skipUnless(os.geteuid() == 0, "gcore must run as root to dump a non-dumpable process")
class dump_test(unittest.TestCase):

    def test_the_hash_code_is_sha2(self):
        # The needles are only worth something if the states are computed right: a MAC
        # finished from them must be the real HMAC.
        for key in (b"", b"k" * 20, os.urandom(64), os.urandom(129), os.urandom(300)):
            for alg, h in HASHES.items():
                with self.subTest(alg=alg, key_bytes=len(key)):
                    message = b"header.claims"
                    self.assertEqual(h.finish(h.initial_state, message, 0),
                                     hashlib.new(h.name, message).digest())
                    inner, outer = inner_outer_states(h, key)
                    mac = h.finish(outer, h.finish(inner, message, h.block), h.block)
                    self.assertEqual(mac, hmac.new(key, message, h.name).digest())

    def test_a_dump_holds_nothing_of_the_key(self):
        cases = [
            # name, key, chunked answer (the body grows piece by piece as it arrives)
            ("short key", os.urandom(12), False),
            ("32-byte key", os.urandom(32), False),
            ("key longer than a block, chunked", os.urandom(200), True),
        ]
        with open(os.environ["VT_BINARY"], "rb") as f:
            program = f.read()
        if b"__asan_init" in program or b"__tsan_init" in program:
            self.skipTest("a sanitizer's runtime maps terabytes of shadow memory and keeps freed "
                          "blocks of its own: its dump says nothing of the service's")
        gcore = shutil.which("gcore")
        self.assertIsNotNone(gcore, "gcore (Debian package gdb) is needed; scripts/test.sh "
                             "installs it")
        for name, key, chunked in cases:
            with self.subTest(name):
                self.check_dump(gcore, key, chunked)

    def check_dump(self, gcore, key, chunked):
        script = key_answer(body=key, chunked=chunked)
        secrets = {"key": (key, len(key))}
        if chunked:
            pieces = [key[i:i + 5] for i in range(0, len(key), 5)]
            wire = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces)
            secrets["key as sent, chunked"] = (wire, len(wire))
        for h in HASHES.values():
            secrets.update(hmac_material(h, key))
        # A marker the service holds on its stack (its environment), so a dump that missed
        # the process's memory cannot pass.
        canary = os.urandom(12).hex()

        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)
            binary = os.path.join(folder, "validate_token")
            shutil.copy(os.environ["VT_BINARY"], binary)
            keys = key_service(script)
            proc = None
            try:
                proc = self.start(binary, canary)
                proc_owner = os.stat(f"/proc/{proc.pid}/mem").st_uid
                for alg in HASHES:
                    good = request("POST", "/validate_token", f'{{"token":"{mint(key, alg=alg)}"}}')
                    self.assertEqual((good.status, good.body), (200, b"alice"), alg)
                forged = mint(key[::-1], alg="HS512")
                bad = request("POST", "/validate_token", f'{{"token":"{forged}"}}')
                self.assertEqual((bad.status, bad.body),
                                 (401, b"Token invalidsignature is invalid"))

                maps = read_maps(proc.pid)
                done = subprocess.run([gcore, "-o", os.path.join(folder, "core"), str(proc.pid)],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
                self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                with open(os.path.join(folder, f"core.{proc.pid}"), "rb") as f:
                    core = f.read()
            finally:
                if proc:
                    self.stop(proc)
                keys.stop()

        self.assertIn(f"VT_DUMP_CANARY={canary}".encode(), core, "the dump lacks the stack")
        hits = find_secrets(core, secrets, maps)
        self.assertEqual(hits, [], f"{len(hits)} places in a {len(core) >> 20} MiB dump")
        self.assertNotEqual(proc_owner, pwd.getpwnam("nobody").pw_uid,
                            "the service is dumpable: its /proc files belong to its user")

    def start(self, binary, canary):
        deadline = time.monotonic() + PORT_WAIT
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.2)
        env = dict(os.environ, VT_DUMP_CANARY=canary)
        proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=env, user="nobody",
                                start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            self.assertIsNone(proc.poll(), "the service ended before serving")
            try:
                if request("GET", "/healthz").status == 200:
                    return proc
            except OSError:
                pass
            time.sleep(0.05)
        self.stop(proc)
        self.fail(f"/healthz did not answer within {START_TIMEOUT} s")

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        deadline = time.monotonic() + 5
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
