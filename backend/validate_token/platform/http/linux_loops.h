#pragma once
// What the two Linux socket loops share: io_uring's (server_uring.cpp), used where the system
// allows it, and epoll's (server_epoll.cpp) otherwise. Internal to platform/http.

#include <optional>
#include <vector>

#include "platform/http/loops.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/timeouts.h"
#include "platform/result.h"

namespace platform::http::linux_loops {

using timeouts::steady;

// The loops themselves; `loops::serve_loops` runs one of them.
std::optional<failure> serve_io_uring(const router& routes, const serve_options& options,
                                      unsigned count);
std::optional<failure> serve_epoll(const router& routes, const serve_options& options,
                                   unsigned count);
// Whether the io_uring loop can run here: the kernel has io_uring with every feature the loop
// relies on, and neither sysctl (kernel.io_uring_disabled) nor a seccomp filter forbids it.
// Probed once per process, with a ring that is closed again.
bool io_uring_usable();

// "serve: <call>: <the text of errno>".
failure system_failure(const char* call);

// Whether an accept failed (error number `error`) for want of descriptors or memory: worth
// retrying only later.
bool out_of_descriptors(int error);

// The listening sockets of `count` loops, opened with the same code and failure texts as
// everywhere and handed over as non-blocking descriptors: one list per loop, of which only the
// first has any where the port cannot be shared. Sets `port` to the port listened on. The
// caller owns the descriptors.
result<std::vector<std::vector<int>>> listening_descriptors(const serve_options& options,
                                                            unsigned count, unsigned short& port);

// Writes to an eventfd, which a loop waits on to learn that it must stop.
void wake(int event_fd);

// A loop's timing: when it sweeps for expired connections, and when it accepts again after
// running out of descriptors. `now` is the time taken after the loop's last wait: a deadline
// at most one turn late is on time for timeouts counted in seconds, and the loop saves reading
// the clock twice.
struct schedule {
  steady::time_point now = steady::now();
  steady::time_point next_sweep = now + timeouts::sweep_interval;
  bool sweep_unfinished = false;
  bool accepting = true;
  steady::time_point accept_resume;

  // How long the loop may wait for events, in milliseconds: none while `work_left` or a sweep
  // is unfinished, else until the next sweep or the end of the accept backoff.
  int wait_milliseconds(bool work_left) const;
  // Out of descriptors: accepting pauses for loops::accept_backoff.
  void pause_accepting();
  // Whether the pause is over now; accepting is then on again.
  bool accept_again();
  // Runs `expire_due` (which returns whether it got through every expired connection) when a
  // sweep is due, or the last one stopped after a batch.
  template <class Expire>
  void sweep(Expire expire_due) {
    if (!sweep_unfinished && now < next_sweep) return;
    if (!sweep_unfinished) next_sweep = now + timeouts::sweep_interval;
    sweep_unfinished = !expire_due();
  }
};

}  // namespace platform::http::linux_loops
