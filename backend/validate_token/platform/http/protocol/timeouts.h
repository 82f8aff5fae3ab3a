#pragma once
// The rule for a connection's deadline (the timeouts themselves are in time_limits.h). Pure:
// the time is passed in.

#include <chrono>
#include <cstddef>

#include "platform/http/protocol/connection.h"
#include "platform/http/protocol/time_limits.h"

namespace platform::http::timeouts {

// A connection's deadline, and what it is counted from; each session keeps one.
struct connection_clock {
  steady::time_point deadline;
  steady::time_point body_began;  // when the head of the request whose body is arriving was in
};

// What a connection was doing before a read, to tell what the read began.
struct progress {
  waiting_for waiting = waiting_for::next_request;
  unsigned long long answered = 0;
};
progress progress_of(const connection_state& c);

// A new connection: its first head must arrive within the head timeout.
connection_clock clock_for_new_connection(steady::time_point now, const limits& l = default_limits);

// After a read was processed (`before`: the connection's progress before it). A head that
// began with this read (no request was in progress, or bytes are left after an answered one)
// must be complete within the head timeout from now; later bytes do not extend that. A body
// that began with this read is counted from now.
void after_read(connection_clock& clock, const connection_state& c, progress before,
                steady::time_point now, const limits& l = default_limits);

// Before the connection waits for input: a fresh or idle keep-alive connection gets the head
// or idle timeout from now; a head keeps its deadline; a body gets the body timeout from now,
// but no later than the body timeout plus one second per min_body_bytes_per_second received
// after it began.
void before_wait(connection_clock& clock, const connection_state& c, steady::time_point now,
                 const limits& l = default_limits);

}  // namespace platform::http::timeouts
