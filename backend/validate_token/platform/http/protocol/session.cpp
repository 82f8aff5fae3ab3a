#include "platform/http/protocol/session.h"

#include <algorithm>
#include <exception>
#include <new>

#include "platform/http/protocol/session_state.h"

namespace platform::http {
namespace {

using namespace timeouts;

void clear_unread(session_state& s) {
  std::string().swap(s.unread);
  s.unread_at = 0;
}

bool has_unread(const session_state& s) { return s.unread_at < s.unread.size(); }

// Whether the session keeps as much input as it may while it cannot take it.
bool unread_full(const session_state& s) {
  return s.unread.size() - s.unread_at > max_unread_bytes;
}

// No request in progress and nothing to send: the connection waits for the next request.
bool idle(const session_state& s) {
  const connection_state& c = s.state;
  return c.waiting == waiting_for::next_request && c.output.empty() && !c.close && !has_unread(s);
}

// Whether the connection has taken all its reads of turn `turn`.
bool turn_used_up(const session_state& s, std::uint64_t turn) {
  return s.turn == turn && s.reads == reads_per_turn;
}

// One read's worth of the connection's turn; false once the turn is used up.
bool take_read(session_state& s, std::uint64_t turn) {
  if (turn_used_up(s, turn)) return false;
  if (s.turn != turn) {
    s.turn = turn;
    s.reads = 0;
  }
  ++s.reads;
  return true;
}

// Hands `bytes` to the connection, which answers what they complete, and times what they began.
void take_input(session_state& s, std::string_view bytes, const moment& m) {
  const progress before = progress_of(s.state);
  feed(s.state, bytes, m.date);
  after_read(s.clock, s.state, before, m.now, *s.limits);
}

step start_sending(session_state& s, const moment& m) {
  s.sending = true;
  // A client may stall our sends this long; each time bytes go out the count starts again.
  s.clock.deadline = m.now + s.limits->send;
  return step::send;
}

// Moves the connection on after any event: answers the input it kept, as far as its turn
// allows; sends the answers; and once all is answered and sent, lingers after a closing
// answer, closes after the client did, or waits for more input.
step advance(session_state& s, const moment& m) {
  if (s.lingering) return s.peer_closed ? step::close : step::receive;
  if (s.sending) {
    return unread_full(s) ? step::hold : step::wait;
  }
  connection_state& c = s.state;
  bool turn_left = true;
  while (has_unread(s) && !c.close) {
    if (!take_read(s, m.turn)) {
      turn_left = false;
      break;
    }
    const std::size_t n = std::min(s.unread.size() - s.unread_at, read_chunk_bytes);
    take_input(s, std::string_view(s.unread).substr(s.unread_at, n), m);
    s.unread_at += n;
  }
  if (!has_unread(s) || c.close) clear_unread(s);
  if (!c.output.empty()) return start_sending(s, m);
  if (c.close) {
    if (c.abrupt || s.peer_closed) return step::close;
    // Closing with unread input would make the kernel reset the connection, which can destroy
    // the answer before the client has read it: read and drop what it still sends, a while.
    s.lingering = true;
    s.clock.deadline = m.now + s.limits->linger;
    return step::linger;
  }
  if (!turn_left) return step::resume;
  before_wait(s.clock, c, m.now, *s.limits);
  if (s.peer_closed) return step::close;
  if (s.draining && idle(s)) s.clock.deadline = m.now + s.limits->drain_grace;
  if (turn_used_up(s, m.turn)) return step::resume;
  return step::receive;
}

// Lets go of the buffers (see release).
void let_go(session_state& s) {
  release(s.state);
  clear_unread(s);
}

// Runs `event`; a failure it cannot answer costs the connection.
template <class Event>
step guarded(session_state& s, Event event) {
  try {
    return event();
  } catch (...) {
    let_go(s);
    return step::close;
  }
}

}  // namespace

static_assert(sizeof(session_state) <= session_state_bytes && alignof(session_state) <= 8,
              "session_state_bytes in session.h must hold a session_state");

session::session(const router& routes, const moment& m, const timeouts::limits& limits) {
  session_state& s = *new (state_) session_state;
  s.limits = &limits;
  s.state = make_connection(routes);
  s.clock = clock_for_new_connection(m.now, limits);
}

session::~session() { state_of(*this).~session_state(); }

session_state& state_of(session& s) {
  return *std::launder(reinterpret_cast<session_state*>(s.state_));
}

const session_state& state_of(const session& s) {
  return *std::launder(reinterpret_cast<const session_state*>(s.state_));
}

step on_receive(session& h, std::string_view bytes, const moment& m) {
  session_state& s = state_of(h);
  return guarded(s, [&] {
    if (s.lingering) {
      s.lingered += bytes.size();
      return s.lingered > linger_bytes ? step::close : step::receive;
    }
    // A receive that stays armed (io_uring's) may bring input after the turn was used up. The
    // step that used it up was step::resume, which the loop still owes: past max_unread_bytes
    // the receive is stopped until then.
    const bool resume_owed = !s.sending && turn_used_up(s, m.turn);
    // After a closing answer no input is processed.
    if (!s.state.close) {
      if (!has_unread(s) && !s.sending && take_read(s, m.turn)) {
        take_input(s, bytes, m);  // the usual case: straight from the loop's buffer
      } else {
        s.unread.append(bytes);
      }
    }
    const step next = advance(s, m);
    if (next == step::resume && resume_owed && unread_full(s)) return step::hold;
    return next;
  });
}

step on_peer_closed(session& h, const moment& m) {
  session_state& s = state_of(h);
  s.peer_closed = true;
  return guarded(s, [&] { return advance(s, m); });
}

step on_send_done(session& h, std::size_t n, const moment& m) {
  session_state& s = state_of(h);
  return guarded(s, [&] {
    s.sending = false;
    s.written += n;
    if (s.written < s.state.output.size()) return start_sending(s, m);
    s.written = 0;
    output_sent(s.state);
    return advance(s, m);
  });
}

step on_resume(session& h, const moment& m) {
  session_state& s = state_of(h);
  return guarded(s, [&] { return advance(s, m); });
}

step on_deadline(session& h, const moment& m) {
  session_state& s = state_of(h);
  // Lingering, or answers the client does not take: nothing more can be sent.
  if (s.lingering || s.sending) return step::close;
  return guarded(s, [&] {
    // A draining connection's grace is over: it lingers after no answer (see on_drain).
    if (s.draining && idle(s)) {
      s.state.close = true;
      return advance(s, m);
    }
    time_out(s.state, m.date);
    if (s.state.output.empty()) return step::close;
    return advance(s, m);
  });
}

step on_shed(session& h, const moment& m) {
  session_state& s = state_of(h);
  // Shedding runs when memory is short: the 503 may find none, which costs this connection.
  return guarded(s, [&] {
    clear_unread(s);
    if (!shed(s.state, m.date)) return step::close;
    return advance(s, m);
  });
}

step on_drain(session& h, const moment& m) {
  session_state& s = state_of(h);
  s.draining = true;
  s.state.draining = true;
  return guarded(s, [&] { return advance(s, m); });
}

void release(session& h) { let_go(state_of(h)); }

std::size_t held_bytes(const session& h) {
  const session_state& s = state_of(h);
  return held_bytes(s.state) + s.unread.capacity();
}

std::string_view unsent(const session& h) {
  const session_state& s = state_of(h);
  return std::string_view(s.state.output).substr(s.written);
}

timeouts::steady::time_point deadline(const session& h) { return state_of(h).clock.deadline; }

}  // namespace platform::http
