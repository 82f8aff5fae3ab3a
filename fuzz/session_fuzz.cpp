// A connection's life driven event by event, as a socket loop drives the session core
// (session.h), with the fake clock of the unit tests. The input is a program for a client and a
// loop: the client writes request pieces (from a dictionary, raw bytes, or generated large
// heads and bodies) and shuts its side; the loop delivers what the client wrote in reads of any
// size while a receive is armed, completes sends in whole or in part, lets time pass and sweeps
// deadlines, moves to new turns, and sheds and drains. Every event keeps to the contract a real
// loop keeps (input only while a receive is armed, sends only of `unsent` while one is under
// way, on_deadline only once the deadline has passed), so every failure is a fault of the
// session.
//
// Checked after every step: the step is one the loop can carry out (wait and hold only while a
// send is under way or a turn is owed, no second send while one is under way, no input asked
// for after the client closed, lingering once and only once all is sent); what was handed to a
// send stays in place until the send reports, release included; what the session produces only
// grows; its deadline is ahead of the clock, and is the send, linger or request-waiting timeout
// from now where those begin; lingering ends at a fixed time and after linger_bytes; the input
// it keeps stays within max_unread_bytes and a read; an idle connection and a shed or released
// one hold little. Checked at the end, once the loop has carried out everything owed: what the
// session produced is well-formed responses, nothing after a closing one, and exactly what the
// same bytes fed to a connection in one piece produce, answer for answer, but where a deadline
// (408), shedding (503) or the drain (Connection: close) cut the connection short, or a
// malformed head was refused otherwise (see refuses_head); and where nothing cut it short,
// every request that arrived whole is answered and sent, and a client that closed is closed.
//
// A broken invariant prints what broke and aborts; the input replays with
//   build/fuzz/fuzz/session_fuzz <input file>
// and SESSION_FUZZ_TRACE=1 in the environment prints its events and steps.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/protocol/connection.h"
#include "platform/http/protocol/request_parser.h"
#include "platform/http/protocol/session.h"
#include "platform/http/protocol/session_state.h"
#include "support/step_name.h"

namespace http = platform::http;
using http::step;
using http::testing::step_name;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr std::time_t fixed_date = 1700000000;
// What the client may write and the loop deliver in one input, so that one input stays fast.
constexpr std::size_t max_written_bytes = 4 << 20;
// Buffers an idle connection may keep between requests (connection.cpp gives back larger ones).
constexpr std::size_t idle_held_bytes = (64 << 10) * 2 + 4096;
// What the empty buffers of a session count (the strings' own small-string room).
constexpr std::size_t empty_held_bytes = 256;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "session_fuzz: invariant broken: %s\n", what);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) broken(what);
}

// Prints `bytes` escaped, its first `limit` bytes, for the report of a broken invariant.
void show(const char* name, std::string_view bytes, std::size_t limit = 1200) {
  std::fprintf(stderr, "%s (%zu bytes): ", name, bytes.size());
  for (char c : bytes.substr(0, limit)) {
    if (c == '\r') {
      std::fputs("\\r", stderr);
    } else if (c == '\n') {
      std::fputs("\\n", stderr);
    } else if (c < ' ' || c > '~') {
      std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
    } else {
      std::fputc(c, stderr);
    }
  }
  std::fputs(bytes.size() > limit ? "...\n" : "\n", stderr);
}

// Routes whose answers tell what arrived: "/size" answers the body's length.
const http::router& routes() {
  static const http::router r = [] {
    http::router r;
    http::add_route(r, "/healthz",
                    [](http::response& res, const http::request&) { res.body = "OK"; });
    http::add_route(r, "/size", [](http::response& res, const http::request& req) {
      res.body = std::to_string(req.body.size());
    });
    http::add_route(r, "/fail", [](http::response&, const http::request&) {
      throw std::runtime_error("handler failed");
    });
    return r;
  }();
  return r;
}

// Request pieces: whole requests of every kind the session answers differently, and the parts
// requests are made of, so that pieces put together make further requests.
const std::string_view pieces[] = {
    "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /nope?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /healthz HTTP/1.0\r\n\r\n",
    "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "GET /fail HTTP/1.1\r\nHost: x\r\n\r\n",
    "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
    "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
    "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
    "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
    "5\r\nhello\r\n",
    "1;ext=1\r\nx\r\n",
    "0\r\n\r\n",
    "0\r\nTrailer: t\r\n\r\n",
    "POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
    "POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
    "POST /size HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
    "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
    "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n",
    "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
    "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
    "GET / HTTP/1.1\r\nHost x\r\n\r\n",
    "G@T / HTTP/1.1\r\n\r\n",
    "GET /healthz HTTP/1.1\nHost: x\n\n",
    "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET http://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET ",
    "POST ",
    "/healthz",
    "/size",
    " HTTP/1.1\r\n",
    " HTTP/1.0\r\n",
    "Host: x\r\n",
    "Connection: close\r\n",
    "Connection: keep-alive\r\n",
    "Content-Length: 3\r\n",
    "Transfer-Encoding: chunked\r\n",
    "Expect: 100-continue\r\n",
    "X-Folded: a\r\n b\r\n",
    "\r\n",
    "\r",
    "\n",
    "abc",
    "zz\r\n",
    std::string_view("\0", 1),
};
constexpr std::size_t piece_count = sizeof(pieces) / sizeof(pieces[0]);

// The input, read one byte at a time; zeros once it is used up.
struct program {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool done() const { return at >= size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  std::string_view take(std::size_t n) {
    n = std::min(n, size - at);
    const std::string_view out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
};

// Who produced a part of the session's output.
enum class source { input, deadline, shed, drain };

struct produced {
  std::size_t at;  // offset in everything the session produced
  source by;
};

// One response in a stream of them.
struct answer {
  std::size_t at = 0;
  unsigned status = 0;
  bool closes = false;
  std::string_view raw;   // the whole response
  std::string_view body;  // empty for 1xx and HEAD
};

unsigned digits(std::string_view s) {
  unsigned n = 0;
  for (char c : s) {
    require(c >= '0' && c <= '9', "a response with a malformed number");
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The responses of `out`, which must be whole, well-formed ones. A response with a length and
// no body (the answer to HEAD) is told apart by what follows it: none of the bodies these
// routes give begins with a status line.
std::vector<answer> responses_of(std::string_view out) {
  std::vector<answer> all;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::string_view rest = out.substr(at);
    require(rest.starts_with("HTTP/1.1 ") && rest.size() > 13 && rest[12] == ' ',
            "output that does not begin with a status line");
    answer a;
    a.at = at;
    a.status = digits(rest.substr(9, 3));
    const std::size_t head_end = rest.find("\r\n\r\n");
    require(head_end != std::string_view::npos, "a response cut off in its head");
    const std::string_view head = rest.substr(0, head_end + 4);
    a.closes = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    std::size_t length = 0;
    const std::size_t field = head.find("\r\nContent-Length: ");
    if (a.status >= 200) {
      require(field != std::string_view::npos, "a response without Content-Length");
      const std::size_t from = field + 18;
      length = digits(head.substr(from, head.find("\r\n", from) - from));
    } else {
      require(field == std::string_view::npos && a.status == 100, "an interim response not 100");
    }
    std::string_view after = rest.substr(head.size());
    if (length > 0 && after.size() >= length && !after.starts_with("HTTP/1.1 ")) {
      a.body = after.substr(0, length);
    }
    a.raw = rest.substr(0, head.size() + a.body.size());
    at += a.raw.size();
    all.push_back(a);
  }
  return all;
}

// SESSION_FUZZ_TRACE=1 in the environment prints every event and the step it gave.
const bool tracing = std::getenv("SESSION_FUZZ_TRACE") != nullptr;

// A status whose answer always ends the connection.
bool closing_status(unsigned status) {
  return status == 400 || status == 408 || status == 413 || status == 431 || status == 503;
}

// A refusal of a request's head. Which one a malformed head gets, and whether before it is
// complete, depends on how its bytes arrived: Beast's parser judges a request line as soon as
// its first read holds one, and after a read that ended within it waits for the whole head.
bool refuses_head(unsigned status) { return status == 400 || status == 431; }

// The session and what the loop and the client know of it.
struct harness {
  http::moment m{.now = http::timeouts::steady::time_point{} + std::chrono::hours(1),
                 .date = fixed_date,
                 .turn = 1};
  http::session s = http::make_session(routes(), m);
  const http::timeouts::steady::time_point started = m.now;
  const char* doing = "";  // the event under way, for the trace
  std::size_t doing_bytes = 0;

  bool armed = true;            // a receive is armed (a loop's first step is a receive)
  bool cancel_pending = false;  // a stopped receive will still report its end (on_resume)
  bool sending = false;
  bool resume_owed = false;
  bool closed = false;
  bool client_shut = false;  // the client shut its side: it writes no more
  bool eof = false;          // ... and the loop has seen it
  bool shed = false;
  bool timed_out = false;  // on_deadline was given
  bool lingering = false;
  http::timeouts::steady::time_point linger_deadline;
  std::size_t lingered = 0;  // bytes delivered since the session lingers
  std::size_t produced_at_drain = std::string::npos;

  std::string written;  // by the client, in order; delivered up to `delivered`
  std::size_t delivered = 0;
  std::string sent;
  std::string output;               // everything the session produced, in order
  std::string pending;              // unsent(s) after the last event
  const char* send_data = nullptr;  // what the send under way was handed
  std::size_t send_size = 0;
  std::vector<produced> sources;

  // After an event: the output only grew (`sent_now` of it went out in this event), and the
  // step is one the loop can carry out.
  void after(step next, source by, std::size_t sent_now = 0) {
    const std::string_view u = http::unsent(s);
    if (tracing) {
      const http::session_state& st = http::state_of(s);
      std::fprintf(
          stderr, "%-12s %6zu  turn %3llu  t+%6lldms -> %-7s unsent %zu unread %zu\n", doing,
          doing_bytes, static_cast<unsigned long long>(m.turn),
          static_cast<long long>(std::chrono::duration_cast<milliseconds>(m.now - started).count()),
          step_name(next), u.size(), st.unread.size() - st.unread_at);
    }
    doing_bytes = 0;
    const std::string_view kept = std::string_view(pending).substr(sent_now);
    require(u.starts_with(kept), "output not yet sent was changed");
    if (u.size() > kept.size()) {
      sources.push_back({output.size(), by});
      output.append(u.substr(kept.size()));
    }
    pending.assign(u);
    if (sending) {
      require(u.data() == send_data && u.size() == send_size,
              "the output of a send under way moved or changed");
    }

    switch (next) {
      case step::send:
        require(!sending, "step::send while a send is under way");
        require(!u.empty(), "step::send with nothing to send");
        sending = true;
        send_data = u.data();
        send_size = u.size();
        // A client may stall each send this long.
        require(http::deadline(s) == m.now + http::timeouts::send_timeout,
                "a send without the send timeout from now");
        break;
      case step::wait:
      case step::hold:
        // Something must bring the loop back: the send's end, or (hold) a turn owed.
        require(sending || (next == step::hold && resume_owed),
                "wait or hold with no send under way nor turn owed: nothing brings the loop back");
        if (next == step::hold && armed) {
          armed = false;
          cancel_pending = true;
        }
        break;
      case step::linger:
        require(!sending && u.empty(), "lingers with output not sent");
        require(!lingering, "lingers twice");
        lingering = true;
        linger_deadline = http::deadline(s);
        require(linger_deadline == m.now + http::timeouts::linger_timeout,
                "lingers without the linger timeout from now");
        [[fallthrough]];
      case step::receive:
        require(!eof, "asks for input after the client closed");
        armed = true;
        cancel_pending = false;
        break;
      case step::resume:
        resume_owed = true;
        break;
      case step::close:
        closed = true;
        break;
    }
    const http::session_state& st = http::state_of(s);
    if (closed) {
      http::release(s);
      require(http::held_bytes(s) <= st.state.output.capacity() + empty_held_bytes,
              "a released session holds more than its output");
      if (sending) {
        require(http::unsent(s).data() == send_data && http::unsent(s).size() == send_size,
                "release took the output of a send under way");
      }
      return;
    }
    require(http::deadline(s) > m.now, "a deadline not ahead of the clock after a step");
    require(!lingering || http::deadline(s) == linger_deadline, "the end of lingering moved");
    require(lingered <= http::timeouts::linger_bytes, "lingers on past linger_bytes");
    require(st.unread.size() - st.unread_at <= http::max_unread_bytes + http::read_chunk_bytes,
            "keeps more input than max_unread_bytes and a read");
    if (shed) {
      require(http::held_bytes(s) <= st.state.output.capacity() + empty_held_bytes,
              "a shed session holds more than its output");
    }
    if (next == step::receive && st.state.waiting == http::waiting_for::next_request && u.empty() &&
        st.unread_at == st.unread.size() && !lingering) {
      require(http::held_bytes(s) <= idle_held_bytes, "an idle connection holds large buffers");
      // Waiting for a request: the head timeout for the first, the idle timeout between
      // requests, the drain's grace once the server ends.
      const auto wait = produced_at_drain != std::string::npos ? http::timeouts::drain_grace_timeout
                        : st.state.requests_answered == 0      ? http::timeouts::head_timeout
                                                               : http::timeouts::idle_timeout;
      require(http::deadline(s) == m.now + wait, "waits for a request with the wrong timeout");
    }
  }

  void deliver(std::size_t n) {
    if (closed || !armed) return;
    if (delivered == written.size()) {
      if (!client_shut) return;
      eof = true;
      armed = false;
      doing = "peer_closed";
      after(http::on_peer_closed(s, m), source::input);
      return;
    }
    n = std::min({n, written.size() - delivered, http::read_chunk_bytes});
    const std::string_view bytes = std::string_view(written).substr(delivered, n);
    delivered += n;
    if (lingering) lingered += n;
    doing = "receive";
    doing_bytes = n;
    after(http::on_receive(s, bytes, m), source::input);
  }

  void send_done(std::size_t n) {
    if (closed || !sending) return;
    n = std::clamp<std::size_t>(n, 1, send_size);
    sent.append(send_data, n);
    sending = false;
    doing = "send_done";
    doing_bytes = n;
    after(http::on_send_done(s, n, m), source::input, n);
  }

  // The end of the loop's turn: the connection that used up its turn goes on in a fresh one.
  void end_turn() {
    ++m.turn;
    if (closed || !resume_owed) return;
    resume_owed = false;
    doing = "resume";
    after(http::on_resume(s, m), source::input);
  }

  // A receive ends without bytes (the loop's buffers ran out, or step::hold stopped it).
  void receive_ended() {
    if (closed || !(armed || cancel_pending)) return;
    armed = false;
    cancel_pending = false;
    doing = "receive_end";
    after(http::on_resume(s, m), source::input);
  }

  // Time passes (the loop waits for events, then sweeps after the connections it resumed).
  void pass(http::timeouts::steady::duration d) {
    end_turn();
    m.now += d;
    ++m.turn;
    if (closed || http::deadline(s) > m.now) return;
    timed_out = true;
    doing = "deadline";
    after(http::on_deadline(s, m), source::deadline);
  }

  void shed_it() {
    if (closed) return;
    shed = true;
    doing = "shed";
    after(http::on_shed(s, m), source::shed);
  }

  void drain() {
    if (closed) return;
    if (produced_at_drain == std::string::npos) produced_at_drain = output.size();
    doing = "drain";
    after(http::on_drain(s, m), source::drain);
  }

  void write(std::string_view bytes) {
    if (client_shut || written.size() + bytes.size() > max_written_bytes) return;
    written.append(bytes);
  }

  // The loop carries out everything owed: sends go out whole, resumes and receives that end
  // are reported. Returns once the session waits for the client, or is closed.
  void settle() {
    for (int rounds = 0; !closed; ++rounds) {
      require(rounds < 100000, "the session never settles");
      if (sending) {
        send_done(send_size);
      } else if (resume_owed) {
        end_turn();
      } else if (cancel_pending) {
        receive_ended();
      } else {
        return;
      }
    }
  }

  source source_of(const answer& a) const {
    source by = source::input;
    for (const produced& p : sources) {
      if (p.at > a.at) break;
      by = p.by;
    }
    return by;
  }

  // What the session produced against what a connection fed the same bytes in one piece
  // produces.
  void check_output() {
    const std::vector<answer> got = responses_of(output);
    http::connection_state reference = http::make_connection(routes());
    http::feed(reference, std::string_view(written).substr(0, delivered), fixed_date);
    const std::vector<answer> want = responses_of(reference.output);
    const auto require = [&](bool ok, const char* what) {
      if (ok) return;
      show("received", std::string_view(written).substr(0, delivered));
      show("session produced", output);
      show("the same bytes in one piece produce", reference.output);
      broken(what);
    };

    for (std::size_t i = 0; i < got.size(); ++i) {
      const answer& a = got[i];
      const bool last = i + 1 == got.size();
      if (a.status >= 200 && (a.closes || closing_status(a.status))) {
        require(last, "an answer after a closing answer");
        require(a.closes, "a closing status without Connection: close");
      }
      const source by = source_of(a);
      if (by == source::deadline) {
        require(a.status == 408 && last, "on_deadline produced something but a last 408");
        continue;
      }
      if (by == source::shed) {
        require(a.status == 503 && last, "on_shed produced something but a last 503");
        continue;
      }
      require(a.status != 408 && a.status != 503, "408 or 503 where no deadline or shedding");
      require(i < want.size(), "an answer to a request that did not arrive whole");
      if (last && refuses_head(a.status) && refuses_head(want[i].status)) continue;
      if (a.at >= produced_at_drain) {
        // Draining changes only whether the answer closes: it always does.
        require(a.status == want[i].status && a.body == want[i].body,
                "an answer while draining differs from the one to the same request");
        if (a.status >= 200) require(a.closes && last, "an answer while draining did not close");
        continue;
      }
      require(a.raw == want[i].raw, "an answer differs from the one to the same request");
    }

    const bool cut_short = timed_out || shed || produced_at_drain != std::string::npos;
    if (!cut_short) {
      // The one piece may refuse a head that has not arrived whole, which the session, still
      // waiting for the rest or closed by the client before it, need not have seen yet.
      const bool refused_early =
          got.size() + 1 == want.size() && refuses_head(want.back().status) &&
          (http::state_of(s).state.waiting == http::waiting_for::head || eof);
      require(got.size() == want.size() || refused_early,
              "a request that arrived whole was not answered");
      require(sent == output, "output produced but not sent");
      if (eof) require(closed, "the client closed and everything was sent, yet not closed");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  program p{data, size};
  harness h;
  while (!p.done() && !h.closed) {
    const std::uint8_t op = p.next();
    switch (op % 20) {
      case 0:
      case 1:
      case 2:
        h.write(pieces[p.next() % piece_count]);
        break;
      case 3:
        h.write(p.take(p.next()));
        break;
      case 4: {
        const std::size_t n = p.next() | (std::size_t{p.next()} << 8);
        h.write(p.take(n));
        break;
      }
      case 5:
      case 6:
      case 7: {
        // Mostly short reads, where splits matter; else up to a whole read.
        const std::uint8_t b = p.next();
        h.deliver(b < 128 ? b % 64 + 1 : (b - 127) * 16);
        break;
      }
      case 8:
        for (int i = p.next() % 64 + 1; i > 0 && h.armed && !h.closed; --i) {
          h.deliver(http::read_chunk_bytes);
        }
        break;
      case 9:
      case 10:
        h.send_done(h.send_size);
        break;
      case 11:
        h.send_done(h.send_size * p.next() / 256);
        break;
      case 12: {
        const std::uint8_t b = p.next();
        if (b & 0x80) {
          h.pass(milliseconds((b & 0x7f) * 100));
        } else {
          h.pass(seconds(b));
        }
        break;
      }
      case 13:
        h.end_turn();
        break;
      case 14:
        h.receive_ended();
        break;
      case 15:
        h.shed_it();
        break;
      case 16:
        h.drain();
        break;
      case 17:
        h.client_shut = true;
        break;
      case 18:
        // A header field of up to 64 KiB: heads near and over max_head_bytes.
        h.write("X-Fill: " + std::string(std::size_t{p.next()} * 256 + 1, 'a') + "\r\n");
        break;
      case 19: {
        // Body bytes, or a chunk of them, of up to 1 MiB: bodies near and over max_body_bytes.
        const std::uint8_t b = p.next();
        const std::size_t n = (std::size_t{b} & 0x7f) * 8192 + p.next();
        char size_line[24];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        if (b & 0x80) h.write(size_line);
        h.write(std::string(n, 'b'));
        if (b & 0x80) h.write("\r\n");
        break;
      }
    }
  }
  h.settle();
  h.check_output();
  return 0;
}
