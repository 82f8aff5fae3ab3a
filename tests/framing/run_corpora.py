#!/usr/bin/env python3
"""Sends every raw request of the HTTP framing corpora to the real service, each on a fresh
loopback connection, and compares what the service does with what the corpus expects.

    VT_BINARY=build/.../validate_token tests/framing/run_corpora.py

The corpora (tests/data, with their sources and licences) are raw requests with an expected
outcome each: llhttp-request-cases (what a strict HTTP/1.1 parser does) and http11probe (what
a careful origin server answers). Neither is a law for this service, so differences are
printed as a table and only fail the run when they are listed in MUST_REFUSE: framing that
lets a request be smuggled past a proxy must be refused. The run also fails when a request is
neither answered nor closed even after our side has ended the connection (a hang), or when the
service dies or stops answering /healthz.
"""

import dataclasses
import json
import os
import random
import re
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402  (scripted key service and the runner of the real binary)

CORPORA = os.path.join(HERE, "..", "data")
LLHTTP_DIR = os.path.join(CORPORA, "llhttp-request-cases", "cases")
PROBE_DIR = os.path.join(CORPORA, "http11probe", "requests")

ANSWER_LIMIT = 3.0  # seconds a request may take before we count it as waiting for more input
QUIET = 0.15  # after an answer, this long without bytes means no more answers are coming
AFTER_EOF = 1.0  # once we have ended our side, the service must answer or close within this
BATCH = 20  # /healthz is checked after this many cases

# Statuses that say "this request was refused"; any other status means it was parsed and
# routed (the corpora ask for / or /url, which this service answers with 404).
REFUSALS = {400, 408, 411, 413, 414, 417, 431, 501, 505}

# Framing that must be refused: the request is answered with a refusal (or not at all), no
# request hidden behind it is ever answered, and, where marked, the connection is closed.
# Both Content-Length and Transfer-Encoding, differing Content-Length values, a bad chunk
# size, obs-fold and bare LF are the classic ways to make two parsers disagree.
MUST_REFUSE = {
    # id: connection must be closed afterwards
    "SMUG-CL-TE-BOTH": True,
    "SMUG-CLTE-PIPELINE": True,
    "SMUG-TECL-PIPELINE": True,
    "SMUG-CLTE-SMUGGLED-GET": True,
    "SMUG-TECL-SMUGGLED-GET": True,
    "SMUG-CLTE-SMUGGLED-HEAD": True,
    "SMUG-CLTE-DESYNC": True,
    "SMUG-TECL-DESYNC": True,
    "SMUG-DUPLICATE-CL": True,
    "SMUG-CL-COMMA-DIFFERENT": True,
    "SMUG-DUPLICATE-CL-SMUGGLED-GET": True,
    # A Transfer-Encoding beside a Content-Length, whatever its coding or spelling (a coding
    # other than chunked leaves the body's end to the Content-Length for some parsers only), and
    # a coding after chunked or alone, which leaves the body's end unknown.
    "SMUG-TE-EMPTY-VALUE": True,
    "SMUG-TE-IDENTITY": True,
    "SMUG-TE-XCHUNKED": True,
    "SMUG-TE-NULL": True,
    "SMUG-TE-VTAB": True,
    "SMUG-TE-FORMFEED": True,
    "SMUG-TE-TAB-BEFORE-VALUE": True,
    "SMUG-TE-SP-BEFORE-COLON": True,
    "SMUG-TE-CASE-MISMATCH": True,
    "SMUG-TE-LEADING-COMMA": True,
    "SMUG-TE-TRAILING-COMMA": True,
    "SMUG-TE-TRAILING-SPACE": True,
    "SMUG-TE-DOUBLE-CHUNKED": True,
    "SMUG-TE-DUPLICATE-HEADERS": True,
    "SMUG-TE-DUPLICATE-HEADERS-SMUGGLED-GET": True,
    "SMUG-TE-HTTP10": True,
    "SMUG-CHUNKED-WITH-PARAMS": True,
    "SMUG-CLTE-SMUGGLED-GET-TE-CASE-MISMATCH": True,
    "SMUG-CLTE-SMUGGLED-GET-TE-LEADING-COMMA": True,
    "SMUG-CLTE-SMUGGLED-GET-TE-TRAILING-SPACE": True,
    "SMUG-CLTE-SMUGGLED-GET-CL-NON-NUMERIC": True,
    "SMUG-CLTE-SMUGGLED-GET-CL-PLUS": True,
    "SMUG-TE-NOT-FINAL-CHUNKED": True,
    "COMP-UNKNOWN-TE-501": True,
    "SMUG-CHUNK-NEGATIVE": True,
    "SMUG-CHUNK-HEX-PREFIX": True,
    "SMUG-CHUNK-UNDERSCORE": True,
    "SMUG-CHUNK-LEADING-SP": True,
    "SMUG-CHUNK-SIZE-PLUS": True,
    "SMUG-CHUNK-INVALID-SIZE-DESYNC": True,
    "MAL-CHUNK-SIZE-OVERFLOW": True,
    "RFC9112-5.1-OBS-FOLD": True,
    "SMUG-TE-OBS-FOLD": True,
    "SMUG-CLTE-SMUGGLED-GET-TE-OBS-FOLD": True,
    "RFC9112-2.2-BARE-LF-HEADER": True,
    "RFC9112-2.2-BARE-LF-REQUEST-LINE": True,
    "RFC9112-7.1-MISSING-HOST": False,
    "content-length__error-on-duplicate-content-length": True,
    "content-length__error-on-simultaneous-content-length-and-transfer-encoding-i": True,
    "transfer-encoding__post-with-transfer-encoding-and-content-length": True,
    "transfer-encoding__post-with-empty-transfer-encoding-and-content-length-lenient": True,
    "transfer-encoding__space-after-chunk-header": True,
    "transfer-encoding__no-semicolon-before-chunk-extensions": True,
    "transfer-encoding__validate-chunk-parameters": True,
    "invalid__headers-separated-by-lf": True,
    "invalid__missing-cr-between-headers": True,
    "sample__line-folding-in-header-value-with-lf": True,
    "invalid__spaces-before-headers": True,  # obs-fold hiding a Content-Length
}

H = b"Host: localhost:8080\r\n"
# http11probe entries whose page described the request instead of quoting it, rebuilt from
# their descriptions. Entries not listed here (conditional requests, cookie echo) test
# features this service does not have.
REBUILT = {
    "MAL-LONG-URL": [b"GET /" + b"a" * 100_000 + b" HTTP/1.1\r\n" + H + b"\r\n"],
    "COMP-LONG-URL-OK": [b"GET /" + b"a" * 2000 + b" HTTP/1.1\r\n" + H + b"\r\n"],
    "MAL-LONG-HEADER-NAME": [b"GET / HTTP/1.1\r\n" + H + b"X" * 100_000 + b": v\r\n\r\n"],
    "MAL-LONG-HEADER-VALUE": [b"GET / HTTP/1.1\r\n" + H + b"X-Long: " + b"v" * 100_000
                              + b"\r\n\r\n"],
    "MAL-MANY-HEADERS": [b"GET / HTTP/1.1\r\n" + H
                         + b"".join(b"X-H-%d: v\r\n" % i for i in range(10_000)) + b"\r\n"],
    "MAL-LONG-METHOD": [b"G" * 100_000 + b" / HTTP/1.1\r\n" + H + b"\r\n"],
    "MAL-CHUNK-EXT-64K": [b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n"
                          b"5;ext=" + b"x" * 65536 + b"\r\nhello\r\n0\r\n\r\n"],
    "MAL-EMPTY-REQUEST": [b""],
    "MAL-BINARY-GARBAGE": [random.Random(7).randbytes(4096)],
    "SMUG-PIPELINE-SAFE": [b"GET / HTTP/1.1\r\n" + H + b"\r\n" + b"GET / HTTP/1.1\r\n" + H
                           + b"\r\n"],
    "SMUG-CLTE-DESYNC": [b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 6\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nX"],
    "SMUG-TECL-DESYNC": [b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 3\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n1\r\nX\r\n0\r\n\r\n"],
}


@dataclasses.dataclass
class outcome:
    statuses: list  # status of each complete answer, 1xx left out
    closed: bool  # the service closed the connection (or reset it)
    waited: bool  # nothing within ANSWER_LIMIT; the service was waiting for more input
    hung: bool  # not even our end of the connection made it answer or close
    head: bytes  # start of what came back, for the report

    def text(self) -> str:
        if self.hung:
            return "HANG"
        parts = [str(s) for s in self.statuses]
        if self.waited:
            parts.insert(0, "wait")
        if self.closed:
            parts.append("close")
        return "+".join(parts) if parts else "open"

    def accepted(self) -> bool:
        return bool(self.statuses) and self.statuses[0] not in REFUSALS

    def refused(self) -> bool:
        first_refused = self.statuses[0] in REFUSALS if self.statuses else self.closed
        return first_refused and all(s in REFUSALS for s in self.statuses)


def take_answers(buf: bytes, methods: list) -> tuple[list, bytes]:
    """Complete answers at the start of `buf` (their statuses) and the bytes left over."""
    statuses = []
    while True:
        head_request = len(statuses) < len(methods) and methods[len(statuses)] == b"HEAD"
        try:
            answer = harness.split_answer(buf, no_body=head_request)
        except ValueError:
            return statuses, buf
        if answer is None:
            return statuses, buf
        status, _, buf = answer
        if status >= 200:
            statuses.append(status)


def exchange(parts: list) -> outcome:
    """Sends `parts` on one fresh connection (a short pause between parts) and watches what
    comes back until the service closes, goes quiet after answering, or ANSWER_LIMIT passes."""
    methods = [p.split(b" ", 1)[0] for p in parts]
    got, statuses, closed, waited, hung = b"", [], False, False, False
    with socket.create_connection((harness.SERVICE_HOST, harness.SERVICE_PORT), timeout=5) as s:
        start = time.monotonic()
        try:
            for i, part in enumerate(parts):
                if i:
                    time.sleep(0.1)
                s.sendall(part)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the service refused early and closed; its answer may still be readable
        last = None
        buf = b""

        def read(until: float) -> bool:
            """Reads once; False when nothing more is coming before `until`."""
            nonlocal got, buf, closed, last
            s.settimeout(max(0.0, until - time.monotonic()))
            try:
                data = s.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                data = b""
            if not data:
                closed = True
                return False
            got += data
            buf += data
            last = time.monotonic()
            return True

        while True:
            until = start + ANSWER_LIMIT
            if statuses and not buf:
                until = min(until, last + QUIET)
            if not read(until):
                break
            new, buf = take_answers(buf, methods)
            statuses += new
        if not closed and not statuses:
            waited = True
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            deadline = time.monotonic() + AFTER_EOF
            while read(deadline):
                new, buf = take_answers(buf, methods)
                statuses += new
            hung = not closed and not statuses
    return outcome(statuses, closed, waited, hung, got[:80])


def lacks_host(data: bytes) -> bool:
    head = data.lstrip(b"\r\n").split(b"\r\n\r\n", 1)[0].lower()
    return head.split(b"\r\n", 1)[0].endswith(b"http/1.1") and b"\nhost:" not in head


# ---------------------------------------------------------------- expectations

@dataclasses.dataclass
class case:
    id: str
    parts: list
    expected: str  # as the corpus words it
    judge: object  # outcome -> bool: does it match the expectation?
    note: str = ""


def llhttp_cases() -> list:
    cases = []
    with open(os.path.join(LLHTTP_DIR, "INDEX.json")) as f:
        index = json.load(f)
    for entry in index:
        if "file" not in entry:
            continue  # cases for non-default parser modes have no file
        with open(os.path.join(LLHTTP_DIR, entry["file"]), "rb") as f:
            data = f.read()
        # The conversion dropped the blank line that ends the head when nothing follows it;
        # restore it so a parser that waits for the whole head sees the request as meant.
        if b"\r\n\r\n" not in data and b"\n\n" not in data:
            data += b"\r\n" if data.endswith(b"\r\n") else b"\r\n\r\n"
        expect, completed = entry["expect"], entry["messages_completed"]
        if expect == "accept":
            def judge(o, completed=completed):
                return ((o.accepted() and not any(s in REFUSALS for s in o.statuses))
                        or (completed == 0 and o.waited))
        elif expect == "reject":
            def judge(o, completed=completed):
                answered = [s for s in o.statuses if s not in REFUSALS]
                return (any(s in REFUSALS for s in o.statuses)
                        or (o.closed and not o.waited and len(answered) <= completed))
        else:  # CONNECT / Upgrade: this service does neither; any answer or close will do
            def judge(o):
                return not o.hung
        note = "HTTP/1.1 without Host" if lacks_host(data) else ""
        cases.append(case(entry["file"][:-len(".http")], [data], expect, judge, note))
    return cases


def probe_judge(text: str):
    """A judge for an http11probe expectation, read from its wording. Every outcome the
    wording names counts, including the ones it calls a warning."""
    t = text.lower()
    named = {int(n) for n in re.findall(r"\b([1-5]\d\d)\b", t)}
    any_answer = (not named and "2xx" not in t and "close" not in t) or "any" in t \
        or "non-1xx" in t or "101" in t or "except" in t or "preserve" in t \
        or "pass-through" in t or "poisoned" in t or "extra response" in t
    allows_ok = "2xx" in t or 200 in named or any_answer
    allows_close = "close" in t or "drop" in t or "reject" in t or "timeout" in t
    allows_wait = "timeout" in t
    needs_close = "+ connection close" in t or "+ close" in t or "with connection close" in t

    def judge(o):
        if o.hung:
            return False
        if o.waited and not o.statuses:
            return allows_wait or (o.closed and allows_close and allows_wait)
        if not o.statuses:
            return allows_close or any_answer
        first = o.statuses[0]
        if first in named or (first in REFUSALS and ("reject" in t or
                                                   (o.closed and allows_close))):
            return True
        if first not in REFUSALS and allows_ok:
            return o.closed or not needs_close
        return any_answer
    return judge


def probe_cases() -> tuple[list, list]:
    cases, skipped = [], []
    with open(os.path.join(PROBE_DIR, "INDEX.json")) as f:
        index = json.load(f)
    for entry in index:
        test_id = entry["test_id"]
        if entry["files"]:
            parts = []
            for name in entry["files"]:
                with open(os.path.join(PROBE_DIR, name), "rb") as f:
                    parts.append(f.read())
        elif test_id in REBUILT:
            parts = REBUILT[test_id]
        else:
            skipped.append(test_id)
            continue
        note = "HTTP/1.1 without Host" if lacks_host(parts[0]) else ""
        cases.append(case(test_id, parts, entry["expected"], probe_judge(entry["expected"]),
                          note))
    return cases, skipped


def must_judge(close_required: bool):
    def judge(o):
        return o.refused() and not o.hung and (o.closed or not close_required)
    return judge


# ---------------------------------------------------------------- run

def healthy() -> bool:
    try:
        return harness.request("GET", "/healthz").status == 200
    except OSError:
        return False


def main() -> int:
    probe, skipped = probe_cases()
    cases = llhttp_cases() + probe
    unknown = set(MUST_REFUSE) - {c.id for c in cases}
    if unknown:
        print(f"MUST_REFUSE names cases that are not in the corpora: {sorted(unknown)}")
        return 2

    keys = harness.key_service(harness.key_answer(body=os.urandom(32)))
    svc = None
    rows, failures = [], []
    try:
        svc = harness.service()
        svc.wait_healthy()
        for n, c in enumerate(cases, 1):
            o = exchange(c.parts)
            must = c.id in MUST_REFUSE
            ok = must_judge(MUST_REFUSE[c.id])(o) if must else c.judge(o)
            if o.hung:
                failures.append(f"{c.id}: no answer and no close, even after our side ended")
            elif must and not ok:
                closing = " and closed" if MUST_REFUSE[c.id] else ""
                failures.append(f"{c.id}: must be refused{closing}, got {o.text()}")
            if not ok or o.hung:
                rows.append((c.id, "MUST refuse" if must else c.expected, o.text(),
                             c.note, o.head))
            if svc.proc.poll() is not None:
                failures.append(f"the service died (status {svc.proc.returncode}) on {c.id}")
                break
            if n % BATCH == 0 or n == len(cases):
                if not healthy():
                    failures.append(f"/healthz stopped answering after {c.id}")
                    break
    finally:
        if svc is not None:
            svc.kill()
        keys.stop()

    print(f"{len(cases)} requests sent ({len(cases) - len(probe)} llhttp, "
          f"{len(probe)} http11probe); {len(skipped)} http11probe entries have no raw request: "
          f"{' '.join(skipped)}")
    print(f"\n{len(rows)} differ from the expectation:\n")
    width = max([len(r[0]) for r in rows] + [4])
    print(f"{'id':<{width}}  {'expected':<44}  {'got':<14}  note / first bytes of the answer")
    for test_id, expected, got, note, head in rows:
        first = head.split(b"\r\n", 1)[0].decode("latin-1")
        print(f"{test_id:<{width}}  {expected[:44]:<44}  {got:<14}  {note or first}")
    print()
    return harness.verdict(failures, "no hang, no crash, every must-refuse case refused")


if __name__ == "__main__":
    sys.exit(main())
