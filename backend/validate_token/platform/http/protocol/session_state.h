#pragma once
// What a session holds (session.h), for the code that makes its decisions (session.cpp) and
// its tests: no socket loop includes it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/protocol/connection.h"
#include "platform/http/protocol/session.h"
#include "platform/http/protocol/timeouts.h"

namespace platform::http {

struct session_state {
  const timeouts::limits* limits = &timeouts::default_limits;
  connection_state state;
  timeouts::connection_clock clock;
  std::string unread;  // received, not taken yet, from `unread_at` on
  std::size_t unread_at = 0;
  std::size_t written = 0;   // bytes of `state.output` sent
  std::size_t lingered = 0;  // bytes dropped since the closing answer
  std::uint64_t turn = 0;    // the loop's turn that `reads` were counted in
  int reads = 0;
  bool sending = false;  // a step::send is under way
  bool lingering = false;
  bool peer_closed = false;  // the client shut its side: close once all is answered and sent
  bool draining = false;     // the server is ending (on_drain)
};

// The state `s` holds.
session_state& state_of(session& s);
const session_state& state_of(const session& s);

}  // namespace platform::http
