#include "platform/http/timeouts.h"

#include <ctime>

namespace platform::http::timeouts {

steady::time_point input_deadline(const connection_state& c, steady::time_point current,
                                  steady::time_point now) {
  switch (c.waiting) {
    case waiting_for::next_request:
      return now + (c.requests_answered == 0 ? head_timeout : idle_timeout);
    case waiting_for::head:
      // Set when the head began (deadline_after_read); later bytes do not extend it.
      return current;
    case waiting_for::body:
      return now + body_timeout;
  }
  return current;
}

steady::time_point deadline_after_read(const connection_state& c, waiting_for waiting_before,
                                       unsigned long long answered_before,
                                       steady::time_point current, steady::time_point now) {
  // Not "the input was empty": the parser takes a head line by line, so that holds after
  // every complete line, and a client sending a line at a time would never time out.
  const bool head_began =
      waiting_before == waiting_for::next_request || c.requests_answered != answered_before;
  return c.waiting == waiting_for::head && head_began ? now + head_timeout : current;
}

bool time_out_connection(connection_state& c, bool lingering) {
  if (lingering || !c.output.empty()) return false;
  time_out(c, std::time(nullptr));
  return !c.output.empty();
}

}  // namespace platform::http::timeouts
