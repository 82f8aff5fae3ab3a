// The socket loop on Asio, for systems without epoll or io_uring (Windows): one io_context per
// loop.
#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http/protocol/session.h"
#include "platform/http/protocol/time_limits.h"
#include "platform/http/serving/listeners.h"
#include "platform/http/serving/loops.h"
#include "platform/http/serving/server.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace loops;
using namespace listeners;
using namespace timeouts;

struct loop;

struct connection {
  loop* owner = nullptr;
  tcp::socket socket;
  http::session session;
  std::size_t held = 0;  // what the session's buffers held when last counted
  // An asynchronous read needs a buffer of its own while it waits.
  std::array<char, read_chunk_bytes> received;
  connection* prev = nullptr;
  connection* next = nullptr;
  bool io_pending = false;  // a read or a wait is outstanding: its handler will name `this`
  bool queued = false;      // in its loop's list of connections to resume
  // A step decided (by a deadline, shedding or the drain) while a read or wait was
  // outstanding: carried out when its handler runs, after the cancel.
  std::optional<step> after_cancel;

  connection(loop* l, tcp::socket s, const router& routes, const limits& limits, const moment& m)
      : owner(l), socket(std::move(s)), session(make_session(routes, m, limits)) {}
};

// Its connections are touched only by this loop's thread.
struct loop : loop_state<connection> {
  // A socket is only ever read, written and closed by its own loop's thread, so the reactor
  // needs no lock per socket operation; registration and the handler queue keep theirs
  // (sockets are accepted on one loop for another where there is no SO_REUSEPORT, and stop
  // comes from another thread).
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::steady_timer sweep_timer{io};
  asio::steady_timer drain_timer{io};
  // The sweep and the drain deadline wait: once drained, the loop lets them go (see settle).
  bool timers_waiting = false;
  std::uint64_t turn = 0;

  // The connections' sockets go before the io_context they use.
  ~loop() { connections.clear(); }
};

// Asio has no turns of its own: a turn ends whenever the loop goes on with the connections
// that used theirs up, which it does after the handlers already queued.
moment current(const loop& l) {
  return {.now = steady::now(), .date = std::time(nullptr), .turn = l.turn};
}

void arm_timers(loop& l);

// At the drain deadline the loop ends, with whatever is still open.
void wait_for_drain_deadline(loop& l) {
  l.drain_timer.expires_at(l.drain.deadline);
  l.drain_timer.async_wait([&l](const boost::system::error_code& ec) {
    if (!ec) l.io.stop();
  });
}

// A draining loop with no connection left lets its timers go, so that io_context::run returns
// once nothing else is queued or under way: an accept that has completed, or a connection
// handed over from another loop, may still bring a connection, which is then served
// (start_connection arms the timers again). Stopping the io_context here would close those
// unanswered. The drain deadline stops it whatever is left.
void settle(loop& l) {
  if (!l.drain.on || l.connections.first != nullptr || !l.timers_waiting) return;
  l.timers_waiting = false;
  l.sweep_timer.cancel();
  l.drain_timer.cancel();
}

// Deletes the connection at once: nothing names it any more. A read or wait outstanding would
// (its handler takes `c`), so this is called only where none is: from those handlers, and
// from carry_out, which runs only with nothing outstanding (carry_out_cancelling otherwise
// waits for the handler); and the resume list lets go of it here.
void destroy(connection* c) {
  loop& l = *c->owner;
  l.resume.remove(c);
  l.connections.destroy(c);
  if (l.trim.count_close()) {
    // After the handlers already queued: between turns, as the other loops trim.
    try {
      asio::post(l.io, [&l] { l.trim.after_turn(); });
    } catch (...) {
      // No memory to queue it: the sweep trims.
    }
  }
  settle(l);
}

void carry_out(connection* c, step next);
void carry_out_cancelling(connection* c, step next);

void resume_all(loop& l) {
  ++l.turn;
  resume_waiting(l, current(l), carry_out_cancelling);
}

void on_ready(connection* c, const boost::system::error_code& ec);
void on_read(connection* c, const boost::system::error_code& ec, std::size_t n);

// What the Asio loop does with a socket for carry_out_when_ready: a send that finds no room
// waits for room, and a receive is a read that waits for input.
struct asio_io {
  static std::ptrdiff_t send(connection* c) {
    const std::string_view out = unsent(c->session);
    boost::system::error_code ec;
    const std::size_t n = c->socket.write_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block) {
      c->socket.async_wait(tcp::socket::wait_write,
                           [c](const boost::system::error_code& e) { on_ready(c, e); });
      c->io_pending = true;
      return 0;
    }
    if (ec) return -1;
    return static_cast<std::ptrdiff_t>(n);
  }
  static std::optional<step> receive(connection* c) {
    // A read shorter than the buffer tells Asio the socket is drained, so the next read waits
    // for readiness with no system call at all, as the fastest servers do.
    c->socket.async_read_some(asio::buffer(c->received), [c](const boost::system::error_code& ec,
                                                             std::size_t n) { on_read(c, ec, n); });
    c->io_pending = true;
    return std::nullopt;
  }
  static void shut_down_sending(connection* c) {
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  static void resume(connection* c) {
    loop& l = *c->owner;
    if (l.resume.add(c)) asio::post(l.io, [&l] { resume_all(l); });
  }
  static void close(connection* c) { destroy(c); }
  static moment now(connection* c) { return current(*c->owner); }
};

// Starting a read or a wait, or queueing the connection's next turn, allocates: where memory
// has run out that costs the connection, not the loop (the operation was not started, and the
// connection is in no list).
void carry_out(connection* c, step next) {
  try {
    carry_out_when_ready(c, next, c->owner->connections, asio_io{});
  } catch (const std::bad_alloc&) {
    destroy(c);
  }
}

// Carries out `next` now, or, while a read or wait is outstanding, cancels it and carries
// `next` out in its handler.
void carry_out_cancelling(connection* c, step next) {
  if (!c->io_pending) return carry_out(c, next);
  c->after_cancel = next;
  boost::system::error_code ignored;
  c->socket.cancel(ignored);
}

// The outstanding read or wait has ended; whether a step was waiting for that (and is now
// carried out).
bool carried_out_after_cancel(connection* c) {
  c->io_pending = false;
  if (!c->after_cancel) return false;
  const step next = *c->after_cancel;
  c->after_cancel.reset();
  carry_out(c, next);
  return true;
}

void relieve(loop& l) { loops::relieve(l, current(l), carry_out_cancelling); }

// Carries out on_drain's step: a read still outstanding serves it as it is.
void carry_out_drained(connection* c, step next) {
  if (c->io_pending && (next == step::receive || next == step::wait)) return;
  carry_out_cancelling(c, next);
}

void on_ready(connection* c, const boost::system::error_code& ec) {
  if (carried_out_after_cancel(c)) return;
  if (ec) return destroy(c);
  carry_out(c, step::send);
}

void on_read(connection* c, const boost::system::error_code& ec, std::size_t n) {
  if (carried_out_after_cancel(c)) return;
  loop& l = *c->owner;
  if (ec == asio::error::eof) return carry_out(c, on_peer_closed(c->session, current(l)));
  if (ec) return destroy(c);  // reset or failed: nothing more can be answered
  carry_out(c, on_receive(c->session, {c->received.data(), n}, current(l)));
  relieve(l);
}

void start_connection(loop& l, tcp::socket socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  connection* c = nullptr;
  try {
    c = new connection(&l, std::move(socket), *l.routes, *l.limits, current(l));
  } catch (...) {
    return;
  }
  l.connections.add(c);
  if (!l.timers_waiting) arm_timers(l);
  carry_out(c, first_step(l, c, current(l)));
}

// Asked to end: drains the connections and stops accepting (see loops::begin_drain) with
// `close_listeners`, and ends the loop at the drain deadline at the latest.
template <class CloseListeners>
void begin_drain(loop& l, CloseListeners close_listeners) {
  loops::begin_drain(l, current(l), carry_out_drained, close_listeners);
  wait_for_drain_deadline(l);
  settle(l);
}

void expire(connection* c) {
  if (!c->after_cancel) carry_out_cancelling(c, on_deadline(c->session, current(*c->owner)));
}

// A sweep that stopped after a batch goes on after the handlers queued meanwhile.
void sweep_on(loop& l) {
  if (!sweep(l.connections, l.trim, steady::now(), expire)) {
    asio::post(l.io, [&l] { sweep_on(l); });
  }
}

void sweep_every_interval(loop& l) {
  sweep_on(l);
  if (!l.timers_waiting) return;  // drained meanwhile (settle)
  l.sweep_timer.expires_after(sweep_interval);
  l.sweep_timer.async_wait([&l](const boost::system::error_code& ec) {
    if (!ec) sweep_every_interval(l);
  });
}

// The loop starts sweeping, or, drained before and given a connection since, sweeps and waits
// for its drain deadline again.
void arm_timers(loop& l) {
  l.timers_waiting = true;
  if (l.drain.on) wait_for_drain_deadline(l);
  l.sweep_timer.expires_after(sweep_interval);
  l.sweep_timer.async_wait([&l](const boost::system::error_code& ec) {
    if (!ec) sweep_every_interval(l);
  });
}

struct handovers;

struct listener {
  tcp::acceptor acceptor;  // runs on the io_context of `targets[0]`
  asio::steady_timer backoff;
  std::vector<loop*> targets;  // loops that receive this listener's connections, in turn
  std::size_t next_target = 0;
  bool accepting = false;  // an accept is under way: its handler may still hand one over
  handovers* shared = nullptr;

  explicit listener(tcp::acceptor open, handovers& h)
      : acceptor(std::move(open)), backoff(acceptor.get_executor()), shared(&h) {}
};

// Where one set of listening sockets, on loop 0, hands connections to every loop in turn
// (where the port cannot be shared), the other loops may be given a connection after their
// own drain has left them none: each keeps its io_context running (`waiting`) until loop 0 has
// closed the listeners and their last accepts have ended. A handover posted before then runs
// before the loop can end.
struct handovers {
  std::vector<listener*> from;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> waiting;

  // On loop 0's thread; an io_context counts its work safely from any thread.
  void end_if_done() {
    for (const listener* a : from) {
      if (a->acceptor.is_open() || a->accepting) return;
    }
    for (auto& w : waiting) w.reset();
  }
};

// Hands an accepted socket to its loop, which may run on another thread. Without memory to
// hand it over, the socket closes: that costs the one connection.
void hand_over(listener& a, loop* target, tcp::socket socket) {
  if (&target->io == &a.acceptor.get_executor().context()) {
    start_connection(*target, std::move(socket));
    return;
  }
  try {
    asio::post(target->io, [target, s = std::make_shared<tcp::socket>(std::move(socket))] {
      start_connection(*target, std::move(*s));
    });
  } catch (const std::bad_alloc&) {
    // The socket, given up with the handler, closes.
  }
}

void accept_next(listener& a);

void on_accept(listener& a, loop* target, const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (out_of_descriptors(ec)) {
      a.backoff.expires_after(accept_backoff);
      a.backoff.async_wait([&a](const boost::system::error_code& wait_ec) {
        if (!wait_ec) accept_next(a);
      });
      return;
    }
    return accept_next(a);
  }
  hand_over(a, target, std::move(socket));
  accept_next(a);
}

void accept_next(listener& a) {
  if (!a.acceptor.is_open()) return;  // closed by a drain
  loop* target = a.targets[a.next_target];
  a.next_target = (a.next_target + 1) % a.targets.size();
  a.acceptor.async_accept(target->io,
                          [&a, target](const boost::system::error_code& ec, tcp::socket socket) {
                            a.accepting = false;
                            on_accept(a, target, ec, std::move(socket));
                            if (!a.acceptor.is_open()) a.shared->end_if_done();
                          });
  a.accepting = true;
}

// Stops listening (see loops::close_listener): the connections waiting in the backlog are
// handed over first.
void close_listener(listener& a) {
  refuse_new_handshakes(a.acceptor.native_handle());
  boost::system::error_code ec;
  a.acceptor.non_blocking(true, ec);
  loops::close_listener(
      [&] {
        while (!ec) {
          loop* target = a.targets[a.next_target];
          tcp::socket socket(target->io);
          a.acceptor.accept(socket, ec);
          if (ec == asio::error::connection_aborted) {
            ec = {};  // aborted before it was accepted: go on with the next
          } else if (!ec) {
            a.next_target = (a.next_target + 1) % a.targets.size();
            hand_over(a, target, std::move(socket));
            return true;
          }
        }
        return false;
      },
      [&] {
        a.acceptor.close(ec);
        a.backoff.cancel();
      });
}

}  // namespace

loops::socket_loop loops::chosen_socket_loop() { return socket_loop::asio; }

// Asio's loop is the only one here.
void loops::allow_io_uring(bool) {}

status loops::serve_loops(const router& routes, const serve_options& options, unsigned count) {
  auto loops = make_loops<loop>(count, routes, options.limits);

  auto [where, address_error] = resolve_listen_address(loops[0]->io, options);
  if (address_error) return address_error;
  std::vector<asio::io_context*> contexts;
  contexts.reserve(loops.size());
  for (auto& l : loops) contexts.push_back(&l->io);
  auto [listening, listen_error] = open_listeners(contexts, where);
  if (listen_error) return listen_error;
  // Sockets of their own for every loop, or one set whose connections go to each in turn.
  const bool per_loop = listening.size() == loops.size();

  // Declared after the loops, so they go first: they use the loops' io_contexts.
  handovers shared;
  std::vector<std::unique_ptr<listener>> listeners;
  for (std::size_t i = 0; i < listening.size(); ++i) {
    for (auto& acceptor : listening[i]) {
      listeners.push_back(std::make_unique<listener>(std::move(acceptor), shared));
      listener& a = *listeners.back();
      shared.from.push_back(&a);
      if (per_loop) {
        a.targets.push_back(loops[i].get());
      } else {
        for (auto& l : loops) a.targets.push_back(l.get());
      }
    }
  }
  if (!per_loop) {
    for (std::size_t j = 1; j < loops.size(); ++j) {
      shared.waiting.emplace_back(loops[j]->io.get_executor());
    }
  }

  for (auto& l : loops) arm_timers(*l);
  for (auto& a : listeners) accept_next(*a);
  if (options.on_listening) options.on_listening(where.endpoints[0].address.port());

  // Drains loop `i` on its own thread: closes the listeners that run on it, then its
  // connections. Loop 0, which runs every listener where the loops share them, then has the
  // others drain, after the connections it handed them from its listeners' backlogs.
  std::function<void(std::size_t)> drain_loop = [&](std::size_t i) {
    loop& l = *loops[i];
    begin_drain(l, [&] {
      for (auto& a : listeners) {
        if (&a->acceptor.get_executor().context() == &l.io) close_listener(*a);
      }
    });
    if (i != 0) return;
    shared.end_if_done();
    for (std::size_t j = 1; j < loops.size(); ++j) {
      asio::post(loops[j]->io, [&drain_loop, j] { drain_loop(j); });
    }
  };
  const loop_control control{
      .stop_all =
          [&] {
            for (auto& l : loops) l->io.stop();
          },
      .drain_all = [&] { asio::post(loops[0]->io, [&drain_loop] { drain_loop(0); }); }};
  return run_loops(
      count,
      [&](unsigned i) -> status {
        loops[i]->io.run();
        return std::nullopt;
      },
      control, options);
}

}  // namespace platform::http
