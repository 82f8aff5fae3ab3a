#include "platform/http/protocol/timeouts.h"

#include <algorithm>

namespace platform::http::timeouts {

progress progress_of(const connection_state& c) {
  return {.waiting = c.waiting, .answered = c.requests_answered};
}

connection_clock clock_for_new_connection(steady::time_point now, const limits& l) {
  return {.deadline = now + l.head, .body_began = now};
}

void after_read(connection_clock& clock, const connection_state& c, progress before,
                steady::time_point now, const limits& l) {
  // Not "the input was empty": a head is kept unparsed until it is complete, and a client
  // sending a line at a time must not restart the count with every line.
  const bool new_request =
      before.waiting == waiting_for::next_request || c.requests_answered != before.answered;
  if (c.waiting == waiting_for::head && new_request) clock.deadline = now + l.head;
  if (c.waiting == waiting_for::body && (new_request || before.waiting != waiting_for::body))
    clock.body_began = now;
}

void before_wait(connection_clock& clock, const connection_state& c, steady::time_point now,
                 const limits& l) {
  switch (c.waiting) {
    case waiting_for::next_request:
      clock.deadline = now + (c.requests_answered == 0 ? l.head : l.idle);
      return;
    case waiting_for::head:
      return;
    case waiting_for::body: {
      const auto earned = std::chrono::seconds(c.incoming.body.size() / min_body_bytes_per_second);
      clock.deadline = std::min(now + l.body, clock.body_began + l.body + earned);
      return;
    }
  }
}

}  // namespace platform::http::timeouts
