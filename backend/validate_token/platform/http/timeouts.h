#pragma once
// How long the server waits for a client, and the rule for a connection's deadline. Pure: the
// socket loops pass the time in.

#include <chrono>

#include "platform/http/connection.h"

namespace platform::http::timeouts {

using steady = std::chrono::steady_clock;

// Timeouts, following the defaults of established HTTP servers.
inline constexpr std::chrono::seconds head_timeout{60};  // a request head must arrive within this
inline constexpr std::chrono::seconds body_timeout{60};  // a body may pause this long between reads
inline constexpr std::chrono::seconds idle_timeout{75};  // keep-alive connection with no request
inline constexpr std::chrono::seconds send_timeout{60};  // a client may stall our writes this long
// After the last response of a closing connection we stop sending but read and drop what the
// client still sends for a while: closing with unread input would make the kernel reset the
// connection, which can destroy the response before the client has read it.
inline constexpr std::chrono::seconds linger_timeout{5};
inline constexpr std::size_t linger_bytes = 1 << 20;
// Deadlines are checked by one coarse sweep per loop rather than a timer per connection.
inline constexpr std::chrono::seconds sweep_interval{1};
// The deadline of a connection that is about to wait for input, given its deadline so far
// (`current`): a fresh connection and an idle keep-alive one get the head or idle timeout from
// now; a head that has begun keeps the deadline its first byte set; a body gets the body
// timeout from now.
steady::time_point input_deadline(const connection_state& c, steady::time_point current,
                                  steady::time_point now);

// The deadline after a read was processed, given what the connection was waiting for and how
// many requests it had answered before: a head that began with this read (no request was in
// progress, or bytes are left after an answered one) gets the head timeout from now.
steady::time_point deadline_after_read(const connection_state& c, waiting_for waiting_before,
                                       unsigned long long answered_before,
                                       steady::time_point current, steady::time_point now);

// A connection whose deadline passed: whether it has an answer to send before it closes (408
// where a request body was arriving and nothing else is queued); when not, it just closes. A
// lingering connection or one whose output is stuck has nothing more to send.
bool time_out_connection(connection_state& c, bool lingering);

}  // namespace platform::http::timeouts
