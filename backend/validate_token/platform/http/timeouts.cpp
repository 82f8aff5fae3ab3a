#include "platform/http/timeouts.h"

#include <algorithm>
#include <ctime>

namespace platform::http::timeouts {

progress progress_of(const connection_state& c) {
  return {.waiting = c.waiting, .answered = c.requests_answered};
}

connection_clock clock_for_new_connection(steady::time_point now) {
  return {.deadline = now + head_timeout, .body_began = now};
}

void after_read(connection_clock& clock, const connection_state& c, progress before,
                steady::time_point now) {
  // Not "the input was empty": a head is kept unparsed until it is complete, and a client
  // sending a line at a time must not restart the count with every line.
  const bool new_request =
      before.waiting == waiting_for::next_request || c.requests_answered != before.answered;
  if (c.waiting == waiting_for::head && new_request) clock.deadline = now + head_timeout;
  if (c.waiting == waiting_for::body && (new_request || before.waiting != waiting_for::body))
    clock.body_began = now;
}

void before_wait(connection_clock& clock, const connection_state& c, steady::time_point now) {
  switch (c.waiting) {
    case waiting_for::next_request:
      clock.deadline = now + (c.requests_answered == 0 ? head_timeout : idle_timeout);
      return;
    case waiting_for::head:
      return;
    case waiting_for::body: {
      const auto earned = std::chrono::seconds(c.incoming.body.size() / min_body_bytes_per_second);
      clock.deadline = std::min(now + body_timeout, clock.body_began + body_timeout + earned);
      return;
    }
  }
}

bool time_out_connection(connection_state& c, bool lingering) {
  if (lingering || !c.output.empty()) return false;
  time_out(c, std::time(nullptr));
  return !c.output.empty();
}

}  // namespace platform::http::timeouts
