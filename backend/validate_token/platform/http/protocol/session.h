#pragma once
// The life of one server connection, without sockets: every decision about it (what to send,
// when to read, when a deadline answers 408 or closes, what shedding costs, when to linger or
// close, how many reads a turn allows) is made here, once. A socket loop reports what happened
// on the socket through the `on_*` functions and carries out the step each returns; it decides
// nothing of its own, and sees of the session only what it carries out: the step, the deadline
// and the bytes to send (the session's state is session_state.h's, which no loop includes).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "platform/http/protocol/router.h"
#include "platform/http/protocol/time_limits.h"

namespace platform::http {

// What the socket loop does next for a connection.
enum class step {
  receive,  // take input: have a receive armed, or read what the socket holds
  hold,     // take no more input for now: stop a receive that is armed
  send,     // send `unsent(s)`, and report it with on_send_done
  resume,   // the connection used up its turn: call on_resume in a later turn
  linger,   // shut down the sending side, then take input (which is dropped) until it closes
  close,    // close the socket now
  wait,     // nothing to do until the operation under way (a send) reports its end
};

// When an event happens: the loop's steady clock for deadlines, the wall clock (seconds since
// the Unix epoch) for the Date of answers, and the number of the loop's turn, which the
// fairness limit counts reads by. The Linux loops take the clocks once per turn, after their
// wait; the Asio loop, which has no turns of its own, for every event.
struct moment {
  timeouts::steady::time_point now;
  std::time_t date = 0;
  std::uint64_t turn = 0;
};

// Reads one connection may take in a turn of its loop before the others go on: a client that
// keeps sending (pipelined requests, a large body) must not hold up everyone else on its loop.
inline constexpr int reads_per_turn = 16;
// Bytes of one read: a whole typical request, and little memory per idle connection.
inline constexpr std::size_t read_chunk_bytes = 2048;
// Input a session keeps while it cannot take it (its answers are being sent, or its turn is
// used up). Past this it asks for no more (step::hold), so a client that does not read its
// answers is not read either.
inline constexpr std::size_t max_unread_bytes = reads_per_turn * read_chunk_bytes;

// Bytes of a session's state, held in place in the session: a connection of a loop is one
// allocation, session included. session.cpp checks that the state fits.
inline constexpr std::size_t session_state_bytes = 488;
struct session_state;

// One connection's life. Opaque: the functions below are all a socket loop does with it.
class session {
 public:
  // See make_session.
  session(const router& routes, const moment& m, const timeouts::limits& limits);
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session();

 private:
  friend session_state& state_of(session& s);
  friend const session_state& state_of(const session& s);
  alignas(8) unsigned char state_[session_state_bytes];
};

// A session serving `routes` with the timeouts of `limits` (both must outlive it) on a
// connection accepted at `m`: its first request head must arrive within the head timeout.
inline session make_session(const router& routes, const moment& m,
                            const timeouts::limits& limits = timeouts::default_limits) {
  return session(routes, m, limits);
}

// Each event returns the step to carry out next. None of them throws: a failure that no answer
// can report (memory running out beyond a handler's) costs the connection (step::close).

// Bytes arrived. Answered at once where the connection can take them, else kept in order.
step on_receive(session& s, std::string_view bytes, const moment& m);
// The client shut its side (a receive of no bytes).
step on_peer_closed(session& s, const moment& m);
// `n` bytes of `unsent(s)` went out (n > 0); a failed send is the loop's close.
step on_send_done(session& s, std::size_t n, const moment& m);
// The loop comes back to the connection: a turn after step::resume, or after a receive ended
// without bringing bytes (the loop's buffers ran out, or step::hold stopped it).
step on_resume(session& s, const moment& m);
// The connection's deadline (`deadline(s)`) has passed: 408 where a request body was
// arriving and nothing else is queued, else close.
step on_deadline(session& s, const moment& m);
// The loop is short of memory and gives the connection up (see loops::shed_largest): it lets
// go of its buffers at once and answers 503 where nothing else is queued; queued answers are
// dropped with the connection, since a client that has not taken them holds memory it would go
// on holding. Closes without lingering after the 503.
step on_shed(session& s, const moment& m);

// The server is ending, and drains its connections rather than drop them. A request already in
// progress (a head or body arriving, within the usual deadlines) is answered, and from now on
// every answer says "Connection: close" and the connection closes after it. A connection with
// no request in progress, now or once its answers are sent, stays open for the drain grace
// period (`limits.drain_grace`) in case a request is already on its way; after it the session
// lingers (step::linger), so that the client sees the connection end, and a request that crossed
// that end is dropped rather than met with a reset.
step on_drain(session& s, const moment& m);

// What a step::send sends: the output not yet sent.
std::string_view unsent(const session& s);

// When the connection's deadline passes (see on_deadline).
timeouts::steady::time_point deadline(const session& s);

// The connection is given up: lets go of the session's buffers, but for the output, which a
// send still under way may be reading.
void release(session& s);

// Bytes of memory the session's buffers hold.
std::size_t held_bytes(const session& s);

}  // namespace platform::http
