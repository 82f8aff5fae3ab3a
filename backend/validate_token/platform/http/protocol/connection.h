#pragma once
// The request handling of one server connection, without sockets: bytes received go in,
// response bytes and a "close" flag come out. The socket loop, the unit tests and the fuzz
// target all drive this same code.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/protocol/request_parser.h"
#include "platform/http/protocol/router.h"

namespace platform::http {

// What a connection is waiting for, which decides the timeout that applies to it.
enum class waiting_for {
  next_request,  // no byte of the next request yet (idle keep-alive, or a fresh connection)
  head,          // some bytes of a request head, not all of it
  body,          // the head is in; the body is still arriving
};

// One connection's state. Output and body buffers are kept between requests so that a
// connection in a steady state does not allocate; received bytes are kept only while they hold
// the unanswered part of a request, so an idle connection holds no input buffer.
struct connection_state {
  const router* routes = nullptr;
  std::string input;    // received bytes not yet parsed: the unfinished part of a request
  std::string output;   // response bytes to send, in order
  bool close = false;   // once `output` is sent, close; no further input is processed
  bool abrupt = false;  // ... at once, without reading and dropping what the client still sends
  // The server is ending: the next answer says "Connection: close", and the connection closes
  // after it.
  bool draining = false;
  // The one empty line ignored before a request was taken: the next is the request's.
  bool empty_line_skipped = false;
  waiting_for waiting = waiting_for::next_request;
  unsigned long long requests_answered = 0;

  incoming_request incoming;
  std::optional<request_parser> parser;
  response res;
};

// A connection serving `routes`, which must outlive it.
connection_state make_connection(const router& routes);

// Takes `bytes` just received: answers every complete request (appending its response to
// `c.output`, with "100 Continue" where a request asks for it before its body) and keeps the
// rest in `c.input`. Stops at the first request that is not complete, or when the connection
// must close (`c.close`). `now` (seconds since the Unix epoch) dates the responses. A handler
// that throws gets 500. This is the whole request path without sockets.
void feed(connection_state& c, std::string_view bytes, std::time_t now);

// The connection has been silent too long. Appends 408 and sets `close` when a request body
// was arriving and nothing else is queued for sending; otherwise only sets `close`.
void time_out(connection_state& c, std::time_t now);

// The server is short of memory and gives up this connection: appends 503 and sets `close`
// when nothing is queued for sending, otherwise only sets `close`; either way it lets go of the
// request's buffers and sets `abrupt`, as what the client still sends is not worth reading.
// Returns whether there is an answer to send.
bool shed(connection_state& c, std::time_t now);

// The connection is given up: lets go of its request's buffers (not of `output`, which a send
// still under way may be reading).
void release(connection_state& c);

// Bytes of memory the connection's buffers hold.
std::size_t held_bytes(const connection_state& c);

// After the responses in `output` were sent: clears it and gives back memory that one large
// request made a buffer hold, so idle connections stay small.
void output_sent(connection_state& c);

}  // namespace platform::http
