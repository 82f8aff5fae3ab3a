// The socket loop on Asio, for systems without epoll (Windows): one io_context per loop.
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/http/connection.h"
#include "platform/http/listeners.h"
#include "platform/http/loops.h"
#include "platform/http/server.h"
#include "platform/http/timeouts.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace loops;
using namespace listeners;
using namespace timeouts;

// Bytes one read asks for: a whole typical request.
constexpr std::size_t read_bytes = 2048;

struct loop;

struct connection {
  loop* owner = nullptr;
  tcp::socket socket;
  connection_state state;
  connection_clock clock;
  std::size_t held = 0;  // what `state`'s buffers held when last counted
  // An asynchronous read needs a buffer of its own while it waits.
  std::array<char, read_bytes> received;
  connection* prev = nullptr;
  connection* next = nullptr;
  std::size_t written = 0;
  std::size_t lingered = 0;
  bool io_pending = false;  // an async wait is outstanding
  bool expired = false;     // the sweep cancelled that wait because the deadline passed
  bool shed = false;        // shedding cancelled that wait
  bool lingering = false;

  connection(loop* l, tcp::socket s, const router& routes)
      : owner(l), socket(std::move(s)), state(make_connection(routes)) {}
};

struct loop {
  // A socket is only ever read, written and closed by its own loop's thread, so the reactor
  // needs no lock per socket operation; registration and the handler queue keep theirs
  // (sockets are accepted on one loop for another where there is no SO_REUSEPORT, and stop
  // comes from another thread).
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::steady_timer sweep_timer{io};
  steady::time_point now = steady::now();
  connection_list<connection> connections;  // touched only by this loop's thread
  std::vector<connection*> shed_order;
  memory_trim trim;
  std::size_t held_budget = max_held_bytes;
  std::vector<char> scratch = std::vector<char>(read_chunk_bytes);
  const router* routes = nullptr;
};

void drive(connection* c);

void destroy(connection* c) {
  c->owner->trim.count_close();
  c->owner->connections.destroy(c);
}

// Runs the connection's input and output; a failure it cannot answer (memory running out, say)
// costs that connection, not the loop.
void serve(connection* c) {
  try {
    drive(c);
  } catch (...) {
    destroy(c);
  }
}

// The loop holds more than its share of memory: the connections that hold the most get 503
// where they can take an answer, and are closed. A connection with a wait outstanding is
// cancelled and shed when its wait ends.
void relieve(loop& l) {
  shed_largest(l.connections, l.held_budget, l.shed_order, [](connection* c) {
    const bool answer = !c->lingering && shed(c->state, std::time(nullptr));
    c->owner->connections.count(c);
    if (c->io_pending) {
      // Its handler goes on once the cancelled wait ends.
      c->shed = true;
      boost::system::error_code ignored;
      c->socket.cancel(ignored);
      return;
    }
    if (!answer) return destroy(c);
    serve(c);
  });
}

// A wait that shedding cancelled has ended: send the 503 if there is one, else close.
void after_shed(connection* c) {
  c->shed = false;
  if (c->state.output.empty()) return destroy(c);
  serve(c);
}

// The sweep cancelled the connection's wait because its deadline passed: answer 408 where a
// body was arriving, else close.
void expire(connection* c) {
  c->expired = false;
  if (!time_out_connection(c->state, c->lingering)) return destroy(c);
  serve(c);
}

void on_ready(connection* c, const boost::system::error_code& ec) {
  c->io_pending = false;
  if (c->shed) return after_shed(c);
  if (c->expired) return expire(c);
  if (ec) return destroy(c);
  serve(c);
}

void wait(connection* c, tcp::socket::wait_type type) {
  c->io_pending = true;
  c->socket.async_wait(type, [c](const boost::system::error_code& ec) { on_ready(c, ec); });
}

void on_read(connection* c, const boost::system::error_code& ec, std::size_t n) {
  c->io_pending = false;
  if (c->shed) return after_shed(c);
  if (c->expired) return expire(c);
  if (ec) return destroy(c);  // the client closed or reset; nothing more can be answered
  connection_state& s = c->state;
  loop& l = *c->owner;
  const progress before = progress_of(s);
  try {
    feed(s, {c->received.data(), n}, std::time(nullptr));
  } catch (...) {
    return destroy(c);
  }
  after_read(c->clock, s, before, l.now);
  l.connections.count(c);
  serve(c);
  relieve(l);
}

// Reads straight into the connection's input. A read shorter than the buffer tells Asio the
// socket is drained, so the next read waits for readiness with no system call at all (no
// "would block" read, no re-arming of epoll), as the fastest servers do.
void start_read(connection* c) {
  before_wait(c->clock, c->state, c->owner->now);
  c->io_pending = true;
  c->socket.async_read_some(asio::buffer(c->received), [c](const boost::system::error_code& ec,
                                                           std::size_t n) { on_read(c, ec, n); });
}

void begin_lingering(connection* c) {
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->lingering = true;
  c->clock.deadline = c->owner->now + linger_timeout;
}

// Reads and drops input until the client closes, the allowance runs out, or nothing is left.
void linger(connection* c) {
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = c->socket.read_some(asio::buffer(c->owner->scratch), ec);
    if (ec == asio::error::would_block) return wait(c, tcp::socket::wait_read);
    c->lingered += n;
    if (ec || c->lingered > linger_bytes) return destroy(c);
  }
}

// Sends what is queued without blocking (all the answers to what one read brought, in one
// write), then reads again.
void drive(connection* c) {
  if (c->lingering) return linger(c);
  connection_state& s = c->state;
  if (!s.output.empty()) {
    while (c->written < s.output.size()) {
      boost::system::error_code ec;
      std::size_t n = c->socket.write_some(
          asio::buffer(s.output.data() + c->written, s.output.size() - c->written), ec);
      if (ec == asio::error::would_block) {
        c->clock.deadline = c->owner->now + send_timeout;
        return wait(c, tcp::socket::wait_write);
      }
      if (ec) return destroy(c);
      c->written += n;
    }
    c->written = 0;
    sent(s);
    c->owner->connections.count(c);
    if (s.close) {
      if (s.abrupt) return destroy(c);
      begin_lingering(c);
      return linger(c);
    }
  }
  start_read(c);
}

void start_connection(loop& l, tcp::socket socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  connection* c = nullptr;
  try {
    c = new connection(&l, std::move(socket), *l.routes);
  } catch (...) {
    return;
  }
  l.connections.add(c);
  c->clock = clock_for_new_connection(l.now);
  serve(c);
}

// Ends the waits of connections whose deadline has passed, a batch at a time: thousands of
// idle connections can time out in the same second, and closing them all in one go would hold
// up the requests of the loop's other connections.
void expire_due(loop& l) {
  int expired = 0;
  for (connection* c = l.connections.first; c != nullptr; c = c->next) {
    if (c->io_pending && !c->expired && c->clock.deadline <= l.now) {
      c->expired = true;
      boost::system::error_code ignored;
      c->socket.cancel(ignored);
      if (++expired == expiries_per_batch) {
        asio::post(l.io, [&l] { expire_due(l); });
        return;
      }
    }
  }
}

void sweep(loop& l) {
  l.now = steady::now();
  l.trim.after_turn();
  expire_due(l);
  l.sweep_timer.expires_after(sweep_interval);
  l.sweep_timer.async_wait([&l](const boost::system::error_code& ec) {
    if (!ec) sweep(l);
  });
}

struct listener {
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::vector<loop*> targets;  // loops that receive this listener's connections, in turn
  std::size_t next_target = 0;

  explicit listener(tcp::acceptor open)
      : acceptor(std::move(open)), backoff(acceptor.get_executor()) {}
};

void accept_next(listener& a);

void accept_next(listener& a) {
  loop* target = a.targets[a.next_target];
  a.next_target = (a.next_target + 1) % a.targets.size();
  a.acceptor.async_accept(
      target->io, [&a, target](const boost::system::error_code& ec, tcp::socket socket) {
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
        if (&target->io == &a.acceptor.get_executor().context()) {
          start_connection(*target, std::move(socket));
        } else {
          asio::post(target->io, [target, s = std::make_shared<tcp::socket>(std::move(socket))] {
            start_connection(*target, std::move(*s));
          });
        }
        accept_next(a);
      });
}

}  // namespace

std::optional<failure> loops::serve_loops(const router& routes, const serve_options& options,
                                          unsigned count) {
  std::vector<std::unique_ptr<loop>> loops;
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<loop>());
    loops.back()->routes = &routes;
    loops.back()->held_budget = max_held_bytes / count;
  }

  auto [where, address_error] = resolve_listen_address(loops[0]->io, options);
  if (address_error) return address_error;
  std::vector<asio::io_context*> contexts;
  contexts.reserve(loops.size());
  for (auto& l : loops) contexts.push_back(&l->io);
  auto [listening, listen_error] = open_listeners(contexts, where);
  if (listen_error) return listen_error;
  // Sockets of their own for every loop, or one set whose connections go to each in turn.
  const bool per_loop = listening.size() == loops.size();

  // Declared after the loops, so they close first: they use the loops' io_contexts.
  std::vector<std::unique_ptr<listener>> listeners;
  for (std::size_t i = 0; i < listening.size(); ++i) {
    for (auto& acceptor : listening[i]) {
      listeners.push_back(std::make_unique<listener>(std::move(acceptor)));
      listener& a = *listeners.back();
      if (per_loop) {
        a.targets.push_back(loops[i].get());
      } else {
        for (auto& l : loops) a.targets.push_back(l.get());
      }
    }
  }

  for (auto& l : loops) sweep(*l);
  for (auto& a : listeners) accept_next(*a);
  if (options.on_listening) options.on_listening(where.endpoints[0].address.port());

  return run_loops(
      count,
      [&](unsigned i) -> std::optional<failure> {
        loops[i]->io.run();
        return std::nullopt;
      },
      [&] {
        for (auto& l : loops) l->io.stop();
      },
      options.stop);
}

}  // namespace platform::http
