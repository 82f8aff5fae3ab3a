#pragma once
// How long the server waits for a client: the timeouts, one set per server, in a header of
// their own so that the socket loops, which carry deadlines out, need not see the rules for
// them (timeouts.h).

#include <chrono>
#include <cstddef>

namespace platform::http::timeouts {

using steady = std::chrono::steady_clock;

// Timeouts, following the defaults of established HTTP servers.
inline constexpr std::chrono::seconds head_timeout{60};  // a head must be complete within this
                                                         // of its first byte
inline constexpr std::chrono::seconds body_timeout{60};  // a body may pause this long between
                                                         // reads, and takes this long at least
inline constexpr std::chrono::seconds idle_timeout{75};  // keep-alive connection with no request
inline constexpr std::chrono::seconds send_timeout{60};  // a client may stall our writes this long
// Beyond its first body_timeout, a body gets one second more for every this many bytes that
// have arrived: a slow link is served, a trickle that would hold the connection and its buffer
// for good is not.
inline constexpr std::size_t min_body_bytes_per_second = 500;
// After the last response of a closing connection we stop sending but read and drop what the
// client still sends for a while: closing with unread input would make the kernel reset the
// connection, which can destroy the response before the client has read it.
inline constexpr std::chrono::seconds linger_timeout{5};
inline constexpr std::size_t linger_bytes = 1 << 20;
// When the server is asked to end it drains: a connection with no request in progress stays
// open this long, so that a request a pooling client already sent on it (which usually follows
// the previous answer within milliseconds, plus a network round trip) is answered rather than
// reset; the deadline sweep makes it up to a second longer.
inline constexpr std::chrono::seconds drain_grace_timeout{1};
// ... and the server ends this long after it was asked to at the latest, whatever is still
// open. Shorter than the time the deploy files give it before they kill the process
// (deploy/kubernetes.yaml: a 30 s grace period less a 10 s preStop pause; the systemd unit's
// TimeoutStopSec).
inline constexpr std::chrono::seconds drain_timeout{15};
// The timeouts above, one set per server; tests shorten them.
struct limits {
  std::chrono::seconds head = head_timeout;
  std::chrono::seconds body = body_timeout;
  std::chrono::seconds idle = idle_timeout;
  std::chrono::seconds send = send_timeout;
  std::chrono::seconds linger = linger_timeout;
  std::chrono::seconds drain_grace = drain_grace_timeout;
  std::chrono::seconds drain = drain_timeout;
};
inline constexpr limits default_limits{};

// Deadlines are checked by one coarse sweep per loop rather than a timer per connection.
inline constexpr std::chrono::seconds sweep_interval{1};

}  // namespace platform::http::timeouts
