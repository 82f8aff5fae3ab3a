// The socket loop on Asio, for systems without epoll (Windows): one io_context per loop.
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

struct loop;

struct connection {
  loop* owner = nullptr;
  tcp::socket socket;
  connection_state state;
  steady::time_point deadline;
  connection* prev = nullptr;
  connection* next = nullptr;
  std::size_t written = 0;
  std::size_t lingered = 0;
  bool io_pending = false;  // an async wait is outstanding
  bool expired = false;     // the sweep cancelled that wait because the deadline passed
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
  std::vector<char> scratch = std::vector<char>(linger_chunk_bytes);
  const router* routes = nullptr;
};

void drive(connection* c);

void destroy(connection* c) { c->owner->connections.destroy(c); }

void set_deadline(connection* c) {
  c->deadline = input_deadline(c->state, c->deadline, c->owner->now);
}

// The sweep cancelled the connection's wait because its deadline passed: answer 408 where a
// body was arriving, else close.
void expire(connection* c) {
  c->expired = false;
  if (!time_out_connection(c->state, c->lingering)) return destroy(c);
  drive(c);
}

void on_ready(connection* c, const boost::system::error_code& ec) {
  c->io_pending = false;
  if (c->expired) return expire(c);
  if (ec) return destroy(c);
  drive(c);
}

void wait(connection* c, tcp::socket::wait_type type) {
  c->io_pending = true;
  c->socket.async_wait(type, [c](const boost::system::error_code& ec) { on_ready(c, ec); });
}

void on_read(connection* c, const boost::system::error_code& ec, std::size_t n) {
  c->io_pending = false;
  if (c->expired) return expire(c);
  if (ec) return destroy(c);  // the client closed or reset; nothing more can be answered
  connection_state& s = c->state;
  const waiting_for waiting_before = s.waiting;
  const unsigned long long answered_before = s.requests_answered;
  s.input.commit(n);
  process(s, std::time(nullptr));
  c->deadline = deadline_after_read(s, waiting_before, answered_before, c->deadline, c->owner->now);
  drive(c);
}

// Reads straight into the connection's input. A read shorter than the buffer tells Asio the
// socket is drained, so the next read waits for readiness with no system call at all (no
// "would block" read, no re-arming of epoll), as the fastest servers do.
void start_read(connection* c) {
  set_deadline(c);
  c->io_pending = true;
  c->socket.async_read_some(
      c->state.input.prepare(read_chunk_bytes),
      [c](const boost::system::error_code& ec, std::size_t n) { on_read(c, ec, n); });
}

void begin_lingering(connection* c) {
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->lingering = true;
  c->deadline = c->owner->now + linger_timeout;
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
        c->deadline = c->owner->now + send_timeout;
        return wait(c, tcp::socket::wait_write);
      }
      if (ec) return destroy(c);
      c->written += n;
    }
    c->written = 0;
    sent(s);
    if (s.close) {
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
  auto* c = new connection(&l, std::move(socket), *l.routes);
  l.connections.add(c);
  c->deadline = l.now + head_timeout;
  drive(c);
}

// Ends the waits of connections whose deadline has passed, a batch at a time: thousands of
// idle connections can time out in the same second, and closing them all in one go would hold
// up the requests of the loop's other connections.
void expire_due(loop& l) {
  int expired = 0;
  for (connection* c = l.connections.first; c != nullptr; c = c->next) {
    if (c->io_pending && !c->expired && c->deadline <= l.now) {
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
  }

  auto [where, address_error] = resolve_listen_address(loops[0]->io, options);
  if (address_error) return address_error;
  std::vector<asio::io_context*> contexts;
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
