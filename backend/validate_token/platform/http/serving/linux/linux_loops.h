#pragma once
// What the two Linux socket loops share: io_uring's (server_uring.cpp), used where the system
// allows it, and epoll's (server_epoll.cpp) otherwise. Internal to platform/http.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/http/protocol/router.h"
#include "platform/http/protocol/session.h"
#include "platform/http/protocol/time_limits.h"
#include "platform/http/serving/loops.h"
#include "platform/http/serving/server.h"
#include "platform/result.h"

namespace platform::http::linux_loops {

using timeouts::steady;

// The loops themselves; `loops::serve_loops` runs one of them. `serve_io_uring` sets
// `unavailable` when a loop's ring could not be set up, before anything was listened on: the
// rings of many loops may need more locked memory than the system grants (RLIMIT_MEMLOCK,
// counted per user), where the probe's one ring fitted. The caller then serves with epoll.
status serve_io_uring(const router& routes, const serve_options& options, unsigned count,
                      bool& unavailable);
status serve_epoll(const router& routes, const serve_options& options, unsigned count);
// Whether the io_uring loop can run here: the kernel has io_uring with every feature the loop
// relies on, and neither sysctl (kernel.io_uring_disabled) nor a seccomp filter forbids it.
// Probed once per process, with a ring that is closed again.
bool io_uring_usable();

// ::close, for the templates here.
void close_descriptor(int fd);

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

// What a connection of either loop keeps: its socket (closed with it), its session, and its
// place in its loop's connection_list. `Self` derives from it.
template <class Loop, class Self>
struct socket_connection {
  Loop* owner = nullptr;
  int fd = -1;
  http::session session;
  std::size_t held = 0;  // what the session's buffers held when last counted
  Self* prev = nullptr;
  Self* next = nullptr;
  bool queued = false;  // in its loop's list of connections to resume in a later turn
  // Given up: off its loop's connections and waiting in its `closing` list to be deleted (see
  // delete_unnamed), as the loop may still hold its address (in a batch of events, the list of
  // a turn, a submission).
  bool closed = false;

  socket_connection(Loop* l, int f, const moment& m)
      : owner(l), fd(f), session(make_session(*l->routes, m, *l->limits)) {}
  socket_connection(const socket_connection&) = delete;
  socket_connection& operator=(const socket_connection&) = delete;
  ~socket_connection() { close_descriptor(fd); }
};

// Sets TCP_NODELAY on the socket `fd`, so that answers go out at once.
void set_no_delay(int fd);
// A connection (of type `C`, made as C(&l, fd, m)) of loop `l` on the socket `fd` accepted at
// `m`, with TCP_NODELAY; nullptr, with the socket closed, when there is no memory for it.
template <class C, class Loop>
C* new_connection(Loop& l, int fd, const moment& m) {
  set_no_delay(fd);
  try {
    return new C(&l, fd, m);
  } catch (...) {
    close_descriptor(fd);
    return nullptr;
  }
}

// What other threads ask of a loop: each request sets its flag, then writes the eventfd that
// the loop waits on as well as on its sockets.
struct wake_requests {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> drain{false};

  wake_requests() = default;
  wake_requests(const wake_requests&) = delete;
  wake_requests& operator=(const wake_requests&) = delete;
  ~wake_requests() { close_descriptor(fd); }
};
// Sets `flag` (a member of `r`) and wakes the loop.
void ask(wake_requests& r, std::atomic<bool>& flag);
// Reads an eventfd back to empty.
void empty_eventfd(int fd);
// The loop woke for `r`: empties its eventfd, then calls `begin_drain()` the first time a
// drain is asked. Returns false when the loop must stop now.
template <class BeginDrain>
bool on_wake(wake_requests& r, const loops::drain_state& drain, BeginDrain begin_drain) {
  empty_eventfd(r.fd);
  if (r.stop) return false;
  if (r.drain && !drain.on) begin_drain();
  return true;
}

// Stops listening on the socket `fd` and closes it (see loops::close_listener): the
// connections waiting in its backlog are accepted first (with `accept_flags`) and handed to
// `start(descriptor)`.
void close_listener(int fd, int accept_flags, const std::function<void(int)>& start);

// Serves with `count` loops of type `Loop` (a loops::loop_state with a member `wake`): makes
// them (loops::make_loops) and has `open(loop)` set each up, opens the listening sockets and
// has `listen(loop, descriptors)` hand them over, then runs `run(loop)` for each on threads of
// its own (see loops::run_loops) until `options.stop` is requested or the loops have drained.
template <class Loop, class Open, class Listen, class Run>
status serve_with(const router& routes, const serve_options& options, unsigned count, Open open,
                  Listen listen, Run run) {
  auto all = loops::make_loops<Loop>(count, routes, options.limits);
  for (auto& l : all) {
    if (auto error = open(*l)) return error;
  }
  unsigned short port = 0;
  auto [listening, error] = listening_descriptors(options, count, port);
  if (error) return error;
  for (unsigned i = 0; i < count; ++i) listen(*all[i], std::move(listening[i]));
  if (options.on_listening) options.on_listening(port);

  const loops::loop_control control{.stop_all =
                                        [&] {
                                          for (auto& l : all) ask(l->wake, l->wake.stop);
                                        },
                                    .drain_all =
                                        [&] {
                                          for (auto& l : all) ask(l->wake, l->wake.drain);
                                        }};
  return loops::run_loops(
      count, [&](unsigned i) { return run(*all[i]); }, control, options);
}

// A loop's timing: when it sweeps for expired connections, and when it accepts again after
// running out of descriptors. `now` and `date` are the times taken after the loop's last wait:
// a deadline at most one turn late is on time for timeouts counted in seconds, and the loop
// saves reading the clocks again for every event.
struct schedule {
  steady::time_point now = steady::now();
  std::time_t date = std::time(nullptr);
  std::uint64_t turn = 0;
  steady::time_point next_sweep = now + timeouts::sweep_interval;
  bool sweep_unfinished = false;
  bool accepting = true;
  steady::time_point accept_resume;

  // A new turn of the loop, after a wait: the times are taken again.
  void begin_turn() {
    now = steady::now();
    date = std::time(nullptr);
    ++turn;
  }
  // The same times, with fresh turns for connections' reads (for those resumed after a turn).
  void next_turn() { ++turn; }
  // When the events of this turn happen.
  moment current() const { return {.now = now, .date = date, .turn = turn}; }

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

// The end of a turn of Linux loop `l` (a loops::loop_state with a member `timing`), after the
// events its wait brought: the connections that used up their turn go on in a fresh turn
// (loops::resume_waiting, with `carry_out`), accepting starts again after a backoff
// (`accept_again()`), the sweep runs when due (`expire(c)` for each connection past its
// deadline), the connections given up are let go of (`let_go()`) and the allocator gives back
// what they left (loops::memory_trim). Returns whether the loop is done with its drain.
template <class Loop, class CarryOut, class Expire, class AcceptAgain, class LetGo>
bool end_turn(Loop& l, CarryOut carry_out, Expire expire, AcceptAgain accept_again, LetGo let_go) {
  l.timing.next_turn();
  loops::resume_waiting(l, l.timing.current(), carry_out);
  if (l.timing.accept_again()) accept_again();
  l.timing.sweep([&] { return loops::sweep(l.connections, l.trim, l.timing.now, expire); });
  let_go();
  l.trim.after_turn();
  return l.drain.over(l.connections.first != nullptr, l.timing.now);
}

}  // namespace platform::http::linux_loops
