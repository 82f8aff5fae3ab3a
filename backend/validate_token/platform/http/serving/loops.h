#pragma once
// What the socket loops share beyond the request handling: how they sweep for expired
// connections, keep their connections, and run on threads. Internal to platform/http; the
// loops themselves are server_uring.cpp and server_epoll.cpp (Linux) and server_asio.cpp.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/http/protocol/router.h"
#include "platform/http/protocol/session.h"
#include "platform/http/serving/server.h"
#include "platform/process/memory.h"
#include "platform/result.h"

namespace platform::http::loops {

// Connections one turn of the sweep closes before the loop serves the others again: thousands
// of idle connections can time out in the same second.
inline constexpr int expiries_per_batch = 128;
// When the process is out of file descriptors, accepting again at once would spin.
inline constexpr std::chrono::milliseconds accept_backoff{50};

// The memory all connections together may hold in request, body and response buffers. Past
// it a loop sheds the connections that hold the most: the clients that would exhaust memory
// (bodies held open, floods of pipelined requests they do not read the answers of) are the
// ones that hold the most, while a request that arrives whole and promptly holds little and
// only briefly. Split evenly between the loops, so each decides alone.
inline constexpr std::size_t max_held_bytes = 32 << 20;
// A loop that sheds goes down to this fraction of its share, so it does not shed at every read.
inline constexpr std::size_t shed_to_percent = 75;
// After this many connections of a loop have closed, the allocator gives back the free memory
// they leave scattered in its heaps.
inline constexpr std::size_t closes_before_trim = 1024;

// Counts a loop's closed connections, and has the allocator give memory back once enough have.
struct memory_trim {
  std::size_t closed = 0;

  // Returns whether this close makes a trim due, once per trim: a loop without turns of its
  // own then has after_turn run after the work already queued.
  bool count_close() { return ++closed == closes_before_trim; }
  // Called between turns, where the cost of a walk over the heaps holds up no request.
  void after_turn() {
    if (closed >= closes_before_trim) trim();
  }
  // Called at each sweep for expired connections (about once a second): memory also falls
  // once fewer clients than that have gone, as the last of a crowd.
  void at_sweep() {
    if (closed > 0) trim();
  }
  void trim() {
    platform::process::give_back_free_memory();
    closed = 0;
  }
};

// The connections of one loop, linked through their own `prev` and `next` members so that
// adding and removing one allocates nothing. The list owns them, and keeps the total of the
// bytes their buffers hold (`held`), as last counted for each by `count`.
template <class C>
struct connection_list {
  C* first = nullptr;
  std::size_t held = 0;

  connection_list() = default;
  connection_list(const connection_list&) = delete;
  connection_list& operator=(const connection_list&) = delete;
  ~connection_list() { clear(); }

  void add(C* c) {
    c->next = first;
    if (first != nullptr) first->prev = c;
    first = c;
  }
  // Takes `c` off the list without destroying it.
  void remove(C* c) {
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (first == c) first = c->next;
    c->prev = c->next = nullptr;
    held -= c->held;
    c->held = 0;
  }
  void destroy(C* c) {
    remove(c);
    delete c;
  }
  void clear() {
    while (first != nullptr) destroy(first);
  }
  // Counts again what `c`'s buffers hold.
  void count(C* c) {
    const std::size_t now = held_bytes(c->session);
    held = held - c->held + now;
    c->held = now;
  }
};

// The connections that used up their turn (step::resume), which a loop goes on with after the
// other events of its turn, in a fresh turn. Each is in it at most once, marked by its own
// `queued`.
template <class C>
struct resume_list {
  std::vector<C*> waiting;
  std::vector<C*> now;  // those being resumed

  bool empty() const { return waiting.empty(); }
  // Returns whether `c` is the first to wait. Throws std::bad_alloc when the list cannot grow;
  // `c` is then not waiting, and the loop gives it up: without the list nothing would bring the
  // loop back to it.
  bool add(C* c) {
    if (c->queued) return false;
    waiting.push_back(c);
    c->queued = true;
    return waiting.size() == 1;
  }
  // `c` is given up: neither list names it any more.
  void remove(C* c) {
    if (!c->queued) return;
    c->queued = false;
    std::erase(waiting, c);
    std::replace(now.begin(), now.end(), c, static_cast<C*>(nullptr));
  }
  // Calls `resume(c)` for every connection waiting; those it adds wait for the next time.
  template <class Resume>
  void run(Resume resume) {
    now.swap(waiting);
    for (std::size_t i = 0; i < now.size(); ++i) {
      C* c = now[i];
      if (c == nullptr) continue;
      c->queued = false;
      resume(c);
    }
    now.clear();
  }
};

// A connection given up is deleted only once nothing names it: `named(c)` tells whether
// anything of its loop still holds its address (a list of the turn, the resume list, a
// submission the kernel has not ended). Called at the end of a turn, it deletes those of
// `closing` that nothing names, each counted as a close by `trim`; the others wait for a later
// turn. Whatever a loop adds that holds a connection's address must be part of its `named`.
template <class C, class Named>
void delete_unnamed(connection_list<C>& closing, memory_trim& trim, Named named) {
  for (C* c = closing.first; c != nullptr;) {
    C* next = c->next;
    if (!c->queued && !named(c)) {
      closing.destroy(c);
      trim.count_close();
    }
    c = next;
  }
}

// Carries out `next` and the steps that follow it, for a loop that sends and reads as its
// sockets are ready (epoll's, Asio's), until one must wait. `io` does what only the loop can:
//   io.send(c): sends what unsent(c->session) holds; returns the bytes sent, 0 when the loop
//     now waits for room, -1 when the socket failed;
//   io.receive(c): reads; returns the session's step for what came (on_receive, or
//     on_peer_closed), or nothing when the loop now waits for input;
//   io.shut_down_sending(c), io.resume(c) (into its resume_list), io.close(c), io.now(c).
template <class C, class Io>
void carry_out_when_ready(C* c, step next, connection_list<C>& list, Io io) {
  for (;;) {
    list.count(c);
    switch (next) {
      case step::send: {
        const std::ptrdiff_t n = io.send(c);
        if (n < 0) return io.close(c);
        if (n == 0) return;
        next = on_send_done(c->session, static_cast<std::size_t>(n), io.now(c));
        break;
      }
      case step::linger:
        io.shut_down_sending(c);
        next = step::receive;
        break;
      case step::receive: {
        const std::optional<step> after = io.receive(c);
        if (!after) return;
        next = *after;
        break;
      }
      case step::resume:
        return io.resume(c);
      case step::close:
        return io.close(c);
      case step::hold:
      case step::wait:
        return;
    }
  }
}

// A loop's drain, once the process is asked to end (serve_options::drain): the loop stops
// accepting, gives each connection on_drain, and ends once its last connection is gone, or at
// the drain deadline (`limits.drain` after the request) with whatever is still open.
struct drain_state {
  bool on = false;
  timeouts::steady::time_point deadline;

  void begin(timeouts::steady::time_point now, const timeouts::limits& limits) {
    on = true;
    deadline = now + limits.drain;
  }
  // Whether the loop is done with its drain at `now`.
  bool over(bool connections_left, timeouts::steady::time_point now) const {
    return on && (!connections_left || now >= deadline);
  }
};

// Gives every connection of `list` on_drain at `m`; `carry_out(c, step)` does what it decided
// and may take `c` off the list.
template <class C, class CarryOut>
void drain_connections(connection_list<C>& list, const moment& m, CarryOut carry_out) {
  for (C* c = list.first; c != nullptr;) {
    C* next = c->next;
    carry_out(c, on_drain(c->session, m));
    c = next;
  }
}

// What every loop keeps of its own, whatever its sockets: the routes and limits it serves
// with, its share of max_held_bytes, its drain, and its connections (of type `C`, which has
// members `session`, `held`, `prev`, `next` and `queued`) with their scratch for shedding and
// the count of closes for trimming. Each loop derives from it.
template <class C>
struct loop_state {
  const router* routes = nullptr;
  const timeouts::limits* limits = nullptr;
  std::size_t held_budget = max_held_bytes;
  drain_state drain;
  connection_list<C> connections;
  resume_list<C> resume;
  std::vector<C*> shed_order;
  memory_trim trim;
};

// The pool of loops that serve: `count` loops of type `Loop` (a loop_state), each serving
// `routes` with `limits` (both must outlive them) on an even share of max_held_bytes.
template <class Loop>
std::vector<std::unique_ptr<Loop>> make_loops(unsigned count, const router& routes,
                                              const timeouts::limits& limits) {
  std::vector<std::unique_ptr<Loop>> all;
  for (unsigned i = 0; i < count; ++i) {
    auto l = std::make_unique<Loop>();
    l->routes = &routes;
    l->limits = &limits;
    l->held_budget = max_held_bytes / count;
    all.push_back(std::move(l));
  }
  return all;
}

// The first step of connection `c` of loop `l`, accepted at `m`: its first read, or, once the
// loop drains, what on_drain decides.
template <class C>
step first_step(loop_state<C>& l, C* c, const moment& m) {
  return l.drain.on ? on_drain(c->session, m) : step::receive;
}

// Stops listening on one socket without resetting the clients waiting in its backlog, which
// closing it would: `accept_waiting()` takes one of them and starts it (first_step), and
// returns false once none is left or none can be taken; only then does `close()` close the
// socket.
template <class AcceptWaiting, class Close>
void close_listener(AcceptWaiting accept_waiting, Close close) {
  while (accept_waiting()) {
  }
  close();
}

// Loop `l` begins its drain at `m` (see drain_state). `close_listeners()` first stops
// listening, each socket with close_listener, so that no client is taken once the loop may end
// and the clients taken from the backlogs start drained (first_step); then every connection
// gets on_drain (those just taken again, which changes nothing), and `carry_out(c, step)`
// does what it decides.
template <class C, class CarryOut, class CloseListeners>
void begin_drain(loop_state<C>& l, const moment& m, CarryOut carry_out,
                 CloseListeners close_listeners) {
  l.drain.begin(m.now, *l.limits);
  close_listeners();
  drain_connections(l.connections, m, carry_out);
}

// One pass of a loop's sweep (about once a second): the allocator gives back what closed
// connections left, then `expire(c)` is called for the connections of `list` whose deadline
// (`deadline(c->session)`) is not after `now`, at most expiries_per_batch of them;
// `expire` may take `c` off the list. Returns whether it got through all of them; when not,
// the loop sweeps again before it waits.
template <class C, class Expire>
bool sweep(connection_list<C>& list, memory_trim& trim, timeouts::steady::time_point now,
           Expire expire) {
  trim.at_sweep();
  int expired = 0;
  for (C* c = list.first; c != nullptr;) {
    C* next = c->next;
    if (deadline(c->session) <= now) {
      expire(c);
      if (++expired == expiries_per_batch) return false;
    }
    c = next;
  }
  return true;
}

// When `list` holds more than `budget`: calls `shed(c)` for the connections that hold the most,
// largest first, until it is back under its share. `shed` counts the connection again or
// takes it off the list. `order` is scratch space, kept by the loop so shedding allocates
// rarely.
template <class C, class Shed>
void shed_largest(connection_list<C>& list, std::size_t budget, std::vector<C*>& order, Shed shed) {
  if (list.held <= budget) return;
  order.clear();
  std::size_t holding = 0;
  C* largest = nullptr;
  for (C* c = list.first; c != nullptr; c = c->next) {
    if (c->held == 0) continue;
    ++holding;
    if (largest == nullptr || c->held > largest->held) largest = c;
  }
  try {
    order.reserve(holding);
  } catch (const std::bad_alloc&) {
    // No memory to order them by: the largest alone goes now, the others at the next call.
    return shed(largest);
  }
  for (C* c = list.first; c != nullptr; c = c->next) {
    if (c->held > 0) order.push_back(c);
  }
  std::sort(order.begin(), order.end(), [](const C* a, const C* b) { return a->held > b->held; });
  const std::size_t target = budget / 100 * shed_to_percent;
  for (C* c : order) {
    if (list.held <= target) break;
    shed(c);
  }
}

// Sheds connections of `list` while it holds more than `budget` (see shed_largest): each
// gets on_shed at `m`, is counted again, and `carry_out(c, step)` does what that decided.
template <class C, class CarryOut>
void relieve(connection_list<C>& list, std::size_t budget, std::vector<C*>& order, const moment& m,
             CarryOut carry_out) {
  shed_largest(list, budget, order, [&](C* c) {
    const step next = on_shed(c->session, m);
    list.count(c);
    carry_out(c, next);
  });
}

// Sheds connections of loop `l` while they hold more than its share (see relieve above).
template <class C, class CarryOut>
void relieve(loop_state<C>& l, const moment& m, CarryOut carry_out) {
  relieve(l.connections, l.held_budget, l.shed_order, m, carry_out);
}

// At the end of a turn of loop `l`: the connections that used up their turn go on with a
// fresh one, `m`, each relieving the loop after it (`carry_out(c, step)` does what they
// decide).
template <class C, class CarryOut>
void resume_waiting(loop_state<C>& l, const moment& m, CarryOut carry_out) {
  l.resume.run([&](C* c) {
    carry_out(c, on_resume(c->session, m));
    relieve(l, m, carry_out);
  });
}

// Serves with the socket loop of this system (linux/ or portable/, chosen by the build), after
// `serve` has chosen the number of loops (`count`, at least 1). An exception that leaves it
// becomes the failure "serve: <what>".
status serve_loops(const router& routes, const serve_options& options, unsigned count);

// The socket loop `serve` runs in this process: on Linux io_uring's where the system allows it
// (decided once, before listening) and tests have not forbidden it, else epoll's; Asio's
// elsewhere, or where the build asks for it.
enum class socket_loop { asio, epoll, io_uring };
socket_loop chosen_socket_loop();
// For tests, which run both Linux loops in one process: whether `serve` may use io_uring
// (by default it may). The service itself has no such setting.
void allow_io_uring(bool allowed);

// How run_loops reaches the loops from other threads.
struct loop_control {
  std::function<void()> stop_all;   // every loop ends soon, with whatever is open
  std::function<void()> drain_all;  // every loop drains (see drain_state) and then ends
};

// Runs `run(i)` for every loop i below `count`: loop 0 on the calling thread, the others on
// threads of their own, and returns once all have returned. When one fails (a failure, or an
// exception, which becomes "serve: <what>"), or when `options.stop` is requested,
// `control.stop_all` is called so that the others end too; when `options.drain` is requested,
// `control.drain_all`. Both may be called from any thread, before the loops run too. A thread
// the system will not start is a failure too ("serve: <what>"): the loops already started are
// stopped and waited for, and loop 0 does not run. Returns the first failure.
status run_loops(unsigned count, const std::function<status(unsigned)>& run,
                 const loop_control& control, const serve_options& options);

}  // namespace platform::http::loops
