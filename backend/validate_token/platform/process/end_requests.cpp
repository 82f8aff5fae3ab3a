/*
 * Keeps one process-wide stop source under a mutex: drain_on_end_request stores it, and take uses
 * it at most once.
 */
#include "platform/process/end_requests.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/process/process.h"

namespace platform::process::end_requests {
namespace {

struct state {
  std::mutex mutex;
  std::optional<std::stop_source> drain;
  bool asked = false;
};

// Never destroyed: a request may come while the process ends.
state& the_state() {
  static state* const s = new state;
  return *s;
}

}  // namespace

bool take() {
  state& s = the_state();
  std::optional<std::stop_source> drain;
  {
    const std::lock_guard lock(s.mutex);
    // A request that finds no drain leaves asked false, so a later one still counts as the first.
    if (!s.drain || s.asked) return false;
    s.asked = true;
    drain = s.drain;
  }
  // Called without the lock because stop callbacks run on this thread, and one that locked the
  // mutex again would deadlock.
  drain->request_stop();
  return true;
}

}  // namespace platform::process::end_requests

namespace platform::process {

void drain_on_end_request(std::stop_source drain) {
  end_requests::state& s = end_requests::the_state();
  const std::lock_guard lock(s.mutex);
  s.drain = std::move(drain);
}

}  // namespace platform::process
