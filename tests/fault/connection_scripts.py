"""Seeded client scripts for the connection fuzzer (run_connection_fuzz.py): what clients send,
in what pieces, and what they do to their connections, with the answer each request is owed.

A script is a list of events. Script `index` of run `seed` comes from a generator seeded with
both, so it is the same whatever scripts ran before it.
"""

import json
import random
import time
from dataclasses import dataclass, field

MiB = 1 << 20
MAX_BODY = 1 * MiB  # the service's request body limit


@dataclass(frozen=True)
class request:
    """One request and the answer the service owes it: `status` and exactly `body`; `closes`
    when that answer ends the connection. The answer is owed once `owed_after` bytes of `data`
    have been sent (0: all of them): an oversized body is refused on its head alone."""
    name: str
    data: bytes
    status: int
    body: bytes
    closes: bool = False
    owed_after: int = 0

    def owed_at(self) -> int:
        return self.owed_after or len(self.data)


def http_request(method: str, path: str, body: bytes = b"", fields: str = "") -> bytes:
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost:8080\r\n{fields}"
    if method == "POST" and "Transfer-Encoding" not in fields and "Content-Length" not in fields:
        head += f"Content-Length: {len(body)}\r\n"
    return (head + "\r\n").encode() + body


def token_check(name: str, token: str, status: int, body: bytes) -> request:
    payload = json.dumps({"token": token}).encode()
    return request(name, http_request("POST", "/validate_token", payload), status, body)


def chunked_check(token: str, user: str) -> request:
    payload = json.dumps({"token": token}).encode()
    half = len(payload) // 2
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (payload[:half], payload[half:]))
    data = http_request("POST", "/validate_token", chunks + b"0\r\n\r\n",
                        "Transfer-Encoding: chunked\r\n")
    return request("good token, chunked", data, 200, user.encode())


def oversized_body() -> request:
    head = http_request("POST", "/validate_token", fields=f"Content-Length: {2 * MAX_BODY}\r\n")
    return request("oversized body", head + b"a" * (32 << 10), 413, b"request body too large",
                   closes=True, owed_after=len(head))


def catalogue(key: bytes, mint) -> dict[str, request]:
    """The requests scripts send, by name; `mint(key, user=..., alg=..., exp=...)` signs tokens.
    The texts are the service's own, as README.md lists them."""
    later = int(time.time()) + 3600
    invalid = b"Token invalid"
    requests = [
        request("healthz", http_request("GET", "/healthz"), 200, b"OK"),
        token_check("good token", mint(key, user="alice", exp=later), 200, b"alice"),
        token_check("good HS512 token", mint(key, user="bob", alg="HS512", exp=later), 200,
                    b"bob"),
        chunked_check(mint(key, user="carol", alg="HS384", exp=later), "carol"),
        token_check("expired token", mint(key, user="alice", exp=int(time.time()) - 60), 401,
                    invalid + b"Token is expired"),
        token_check("token of another key", mint(b"another key", user="alice", exp=later), 401,
                    invalid + b"signature is invalid"),
        token_check("token of one segment", "abc", 401,
                    invalid + b"token contains an invalid number of segments"),
        request("empty JSON body", http_request("POST", "/validate_token"), 400,
                b"JSON format is invalidEOF"),
        request("unknown path", http_request("GET", "/healthz/"), 404, b"404 page not found\n"),
        request("header field without a colon",
                b"GET /healthz HTTP/1.1\r\nHost localhost\r\n\r\n", 400, b"400 Bad Request",
                closes=True),
        request("length not a number",
                http_request("POST", "/validate_token", fields="Content-Length: x1\r\n"), 400,
                b"400 Bad Request", closes=True),
        oversized_body(),
    ]
    return {r.name: r for r in requests}


# ---------------------------------------------------------------- events

@dataclass
class event:
    """One step of a script. `conn` names the connection it acts on. `arg` by kind: connect:
    whether the client asks for a small receive window; write: (bytes, the requests that begin
    in them as (offset, request)); pause: seconds; crowd: (the request list of each member,
    how each member ends)."""
    kind: str
    conn: int = -1
    arg: object = None


CROWD_ENDINGS = {"reset": "resets", "half-close": "half-closes", "keep": "keeps reading"}
VERBS = {"stop_reading": "stops reading", "read_slowly": "reads slowly",
         "half_close": "half-closes (SHUT_WR)", "reset": "resets (SO_LINGER 0, close)"}


def describe(e: event) -> str:
    """The event as a line a person can read."""
    if e.kind == "connect":
        return f"c{e.conn} connects" + (" with a small receive window" if e.arg else "")
    if e.kind == "write":
        data, begins = e.arg
        shown = data[:48] + (b"..." if len(data) > 48 else b"")
        started = f", beginning {', '.join(r.name for _, r in begins)}" if begins else ""
        return f"c{e.conn} writes {len(data)} bytes {shown!r}{started}"
    if e.kind == "pause":
        return f"pause {e.arg * 1000:.0f} ms"
    if e.kind == "crowd":
        members, ending = e.arg
        shown = "; ".join(" + ".join(r.name for r in m) for m in members[:3])
        return (f"crowd of {len(members)} (c{e.conn}..c{e.conn + len(members) - 1}) each "
                f"connects, sends its requests whole (every second four pipelined: {shown}; "
                f"...), then {CROWD_ENDINGS[ending]}")
    if e.kind == "sigterm":
        return "SIGTERM to the service"
    return f"c{e.conn} {VERBS[e.kind]}"


def events_in(script: list[event]) -> int:
    """The events a script holds, a crowd counting one for each of its connections."""
    return sum(len(e.arg[0]) if e.kind == "crowd" else 1 for e in script)


# ---------------------------------------------------------------- the generator

# How often each action is picked, where it can be taken.
WEIGHTS = {"connect": 3, "send": 6, "next_piece": 3, "pause": 2, "stop_reading": 0.4,
           "read_slowly": 0.7, "half_close": 1, "reset": 1, "crowd": 0.5, "sigterm": 0.08}
MAX_OPEN = 8  # connections of a script open at once, besides its crowds
CROWD_SIZES = (10, 50, 100, 200)


@dataclass
class planner:
    """The state of a script while it is generated: which connections can still be written
    to, and the pieces of requests not yet sent."""
    rng: random.Random
    requests: list
    events: list = field(default_factory=list)
    next_conn: int = 0
    open: list = field(default_factory=list)  # connected, not reset
    writable: list = field(default_factory=list)  # ... nor half-closed
    pending: dict = field(default_factory=dict)  # conn -> pieces still to write
    signalled: bool = False

    def possible(self) -> list[str]:
        can = {"connect": len(self.open) < MAX_OPEN, "pause": True, "crowd": True,
               "send": any(c not in self.pending for c in self.writable),
               "next_piece": bool(self.pending), "sigterm": not self.signalled}
        for kind in ("stop_reading", "read_slowly", "half_close", "reset"):
            can[kind] = bool(self.writable if kind == "half_close" else self.open)
        return [kind for kind, ok in can.items() if ok]

    def step(self):
        kinds = self.possible()
        kind = self.rng.choices(kinds, [WEIGHTS[k] for k in kinds])[0]
        getattr(self, kind)()

    def connect(self):
        conn = self.next_conn
        self.next_conn += 1
        self.events.append(event("connect", conn, self.rng.random() < 0.25))
        self.open.append(conn)
        self.writable.append(conn)

    def pick_requests(self, pipelined: int) -> list[request]:
        return [self.rng.choice(self.requests) for _ in range(pipelined)]

    def send(self):
        conn = self.rng.choice([c for c in self.writable if c not in self.pending])
        count = self.rng.randint(2, 5) if self.rng.random() < 0.3 else 1
        pieces = split_into_pieces(self.rng, self.pick_requests(count))
        self.events.append(event("write", conn, pieces.pop(0)))
        if pieces:
            self.pending[conn] = pieces
        if self.rng.random() < 0.6:
            while conn in self.pending:
                self.pause(self.rng.uniform(0, 0.015))
                self.write_next_piece(conn)

    def write_next_piece(self, conn: int):
        pieces = self.pending[conn]
        self.events.append(event("write", conn, pieces.pop(0)))
        if not pieces:
            del self.pending[conn]

    def next_piece(self):
        self.write_next_piece(self.rng.choice(list(self.pending)))

    def pause(self, seconds: float | None = None):
        if seconds is None:
            long = self.rng.random() < 0.05
            seconds = self.rng.uniform(0.2, 0.6) if long else self.rng.uniform(0, 0.08)
        self.events.append(event("pause", arg=round(seconds, 4)))

    def stop_reading(self):
        self.events.append(event("stop_reading", self.rng.choice(self.open)))

    def read_slowly(self):
        self.events.append(event("read_slowly", self.rng.choice(self.open)))

    def half_close(self):
        conn = self.rng.choice(self.writable)
        self.events.append(event("half_close", conn))
        self.writable.remove(conn)
        self.pending.pop(conn, None)

    def reset(self):
        conn = self.rng.choice(self.open)
        self.events.append(event("reset", conn))
        self.open.remove(conn)
        if conn in self.writable:
            self.writable.remove(conn)
        self.pending.pop(conn, None)

    def crowd(self):
        size = self.rng.choice(CROWD_SIZES)
        # Every second member pipelines four requests, as clients of a busy proxy would.
        members = [self.pick_requests(4 if i % 2 else 1) for i in range(size)]
        self.events.append(event("crowd", self.next_conn, (members, self.rng.choice(
            list(CROWD_ENDINGS)))))
        self.next_conn += size

    def sigterm(self):
        self.events.append(event("sigterm"))
        self.signalled = True



def split_into_pieces(rng: random.Random, requests: list[request]) -> list:
    """The requests back to back, cut into one to four pieces at random places, each piece as
    (bytes, the requests that begin in it as (offset in the piece, request))."""
    data, starts = b"", []
    for r in requests:
        starts.append((len(data), r))
        data += r.data
    count = min(len(data), rng.choice((1, 1, 2, 3, 4)))
    cuts = [0] + sorted(rng.sample(range(1, len(data)), count - 1)) + [len(data)]
    return [(data[a:b], tuple((s - a, r) for s, r in starts if a <= s < b))
            for a, b in zip(cuts, cuts[1:])]


def generate_script(seed: int, index: int, requests: dict[str, request]) -> list[event]:
    """Script `index` of run `seed`: a connection first, then 3 to 25 random actions, and most
    of the time the rest of any request left in pieces."""
    rng = random.Random(f"{seed}:{index}")
    plan = planner(rng, list(requests.values()))
    plan.connect()
    for _ in range(rng.randint(3, 25)):
        plan.step()
    if rng.random() < 0.7:
        for conn in list(plan.pending):
            while conn in plan.pending:
                plan.write_next_piece(conn)
    return plan.events
