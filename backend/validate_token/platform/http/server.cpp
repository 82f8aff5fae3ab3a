#include "platform/http/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

#include "platform/http/connection.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

// Timeouts, following the defaults of established HTTP servers.
constexpr std::chrono::seconds head_timeout{60};  // a request head must arrive within this
constexpr std::chrono::seconds body_timeout{60};  // a body may pause this long between reads
constexpr std::chrono::seconds idle_timeout{75};  // keep-alive connection with no request
constexpr std::chrono::seconds send_timeout{60};  // a client may stall our writes this long
// After the last response of a closing connection we stop sending but read and drop what the
// client still sends for a while: closing with unread input would make the kernel reset the
// connection, which can destroy the response before the client has read it.
constexpr std::chrono::seconds linger_timeout{5};
constexpr std::size_t linger_bytes = 1 << 20;
// Deadlines are checked by one coarse sweep per loop rather than a timer per connection.
constexpr std::chrono::seconds sweep_interval{1};
// Connections one turn of the sweep closes before letting the loop serve the others.
constexpr int expiries_per_batch = 128;
// When the process is out of file descriptors, accepting again at once would spin.
constexpr std::chrono::milliseconds accept_backoff{50};
// Bytes one read asks for: a whole typical request, and little memory per idle connection.
constexpr std::size_t read_chunk_bytes = 2048;
// What a lingering connection reads and drops at a time, into a buffer shared by the loop.
constexpr std::size_t linger_chunk_bytes = 16 << 10;

#if defined(__linux__) && defined(SO_REUSEPORT) && !defined(VT_HTTP_SINGLE_ACCEPTOR)
#define VT_HTTP_REUSE_PORT 1
// One listening socket per loop lets the kernel spread connections over the loops; measured
// on loopback with wrk it costs less CPU per request than one acceptor handing sockets out.
constexpr bool acceptor_per_loop = true;
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
#else
constexpr bool acceptor_per_loop = false;
#endif

// One event loop per core this process may run on: its CPU affinity, which container cpusets
// and taskset narrow, where the system tells it; else every core of the machine.
unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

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
  connection* connections = nullptr;  // intrusive list, touched only by this loop's thread
  std::vector<char> scratch = std::vector<char>(linger_chunk_bytes);
  const router* routes = nullptr;

  ~loop() {
    while (connections != nullptr) {
      connection* c = connections;
      connections = c->next;
      delete c;
    }
  }
};

void drive(connection* c);

void destroy(connection* c) {
  loop& l = *c->owner;
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (l.connections == c) l.connections = c->next;
  delete c;
}

void set_deadline(connection* c) {
  steady::time_point now = c->owner->now;
  switch (c->state.waiting) {
    case waiting_for::next_request:
      c->deadline = now + (c->state.requests_answered == 0 ? head_timeout : idle_timeout);
      break;
    case waiting_for::head:
      // The head deadline runs from its first byte; later bytes do not extend it.
      if (c->state.input.size() == 0 || c->deadline < now) c->deadline = now + head_timeout;
      break;
    case waiting_for::body:
      c->deadline = now + body_timeout;
      break;
  }
}

// The sweep cancelled the connection's wait because its deadline passed: answer 408 where a
// body was arriving, else close.
void expire(connection* c) {
  c->expired = false;
  if (c->lingering || !c->state.output.empty()) return destroy(c);
  time_out(c->state, std::time(nullptr));
  if (c->state.output.empty()) return destroy(c);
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
  const bool was_empty = s.input.size() == 0;
  s.input.commit(n);
  process(s, std::time(nullptr));
  if (was_empty && s.waiting == waiting_for::head) c->deadline = c->owner->now + head_timeout;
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
  c->next = l.connections;
  if (l.connections != nullptr) l.connections->prev = c;
  l.connections = c;
  c->deadline = l.now + head_timeout;
  drive(c);
}

// Ends the waits of connections whose deadline has passed, a batch at a time: thousands of
// idle connections can time out in the same second, and closing them all in one go would hold
// up the requests of the loop's other connections.
void expire_due(loop& l) {
  int expired = 0;
  for (connection* c = l.connections; c != nullptr; c = c->next) {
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

  explicit listener(asio::io_context& io) : acceptor(io), backoff(io) {}
};

void accept_next(listener& a);

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory
#ifdef ENFILE
         || ec == boost::system::error_code(ENFILE, boost::system::system_category())
#endif
      ;
}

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

// The error texts read like "listen tcp :8080: bind: address already in use".
failure listen_failure(const std::string& address, const char* step,
                       const boost::system::error_code& ec) {
  // The same words on every system: Windows words these two its own way, and Wine has no
  // texts for socket errors at all ("unknown error (10048)").
  std::string cause = ec == asio::error::address_in_use  ? "address already in use"
                      : ec == asio::error::access_denied ? "permission denied"
                                                         : ec.message();
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z')
    cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  return failure{"listen tcp " + address + ": " + step + ": " + cause};
}

std::optional<failure> open_listener(listener& a, const tcp::endpoint& endpoint, bool dual_stack,
                                     bool reuse, const std::string& address_text) {
  boost::system::error_code ec;
  a.acceptor.open(endpoint.protocol(), ec);
  if (ec) return listen_failure(address_text, "socket", ec);
  if (dual_stack) a.acceptor.set_option(asio::ip::v6_only(false), ec);
#if !defined(_WIN32)
  // On Windows this option would let another process take the port from under us.
  a.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return listen_failure(address_text, "setsockopt", ec);
#endif
#if defined(VT_HTTP_REUSE_PORT)
  if (reuse) {
    a.acceptor.set_option(reuse_port(true), ec);
    if (ec) return listen_failure(address_text, "setsockopt", ec);
  }
#else
  (void)reuse;
#endif
  a.acceptor.bind(endpoint, ec);
  if (ec) return listen_failure(address_text, "bind", ec);
  a.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_failure(address_text, "listen", ec);
  return std::nullopt;
}

void raise_descriptor_limit() {
#if defined(__unix__) || defined(__APPLE__)
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

}  // namespace

std::optional<failure> serve(const router& routes, const serve_options& options) {
  try {
    raise_descriptor_limit();
    unsigned count = options.threads;
    if (count == 0) count = usable_cores();
    if (count == 0) count = 1;

    std::vector<std::unique_ptr<loop>> loops;
    for (unsigned i = 0; i < count; ++i) {
      loops.push_back(std::make_unique<loop>());
      loops.back()->routes = &routes;
    }

    // Where to listen.
    tcp::endpoint endpoint;
    bool dual_stack = false;
    std::string address_text;
    if (options.address.empty()) {
      address_text = ":" + std::to_string(options.port);
      boost::system::error_code ec;
      tcp::acceptor probe(loops[0]->io);
      probe.open(tcp::v6(), ec);
      if (!ec) {
        endpoint = tcp::endpoint(tcp::v6(), options.port);
        dual_stack = true;
      } else {
        endpoint = tcp::endpoint(tcp::v4(), options.port);
      }
    } else {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(options.address, ec);
      if (ec) return failure{"listen tcp " + options.address + ": invalid IP address"};
      endpoint = tcp::endpoint(address, options.port);
      address_text = address.is_v6() ? "[" + options.address + "]:" : options.address + ":";
      address_text += std::to_string(options.port);
    }

    if (acceptor_per_loop) {
      // Sockets that share a port by SO_REUSEPORT also share it with any other such socket of
      // the same user, so a second copy of the server would start without error. A plain bind
      // first makes a port that is already taken a failure, as it is without SO_REUSEPORT.
      listener probe(loops[0]->io);
      if (auto error = open_listener(probe, endpoint, dual_stack, false, address_text)) {
        return error;
      }
      endpoint.port(probe.acceptor.local_endpoint().port());
    }

    std::vector<std::unique_ptr<listener>> listeners;
    std::size_t listener_count = acceptor_per_loop ? count : 1;
    for (std::size_t i = 0; i < listener_count; ++i) {
      listeners.push_back(std::make_unique<listener>(loops[i]->io));
      listener& a = *listeners.back();
      if (acceptor_per_loop) {
        a.targets.push_back(loops[i].get());
      } else {
        for (auto& l : loops) a.targets.push_back(l.get());
      }
      if (auto error = open_listener(a, endpoint, dual_stack, acceptor_per_loop, address_text)) {
        return error;
      }
      // With port 0 every further listener must join the port the first one was given.
      if (i == 0) endpoint.port(a.acceptor.local_endpoint().port());
    }

    for (auto& l : loops) sweep(*l);
    for (auto& a : listeners) accept_next(*a);
    if (options.on_listening) options.on_listening(endpoint.port());

    std::mutex failure_mutex;
    std::optional<failure> first_failure;
    auto run = [&](loop& l) {
      try {
        l.io.run();
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        if (!first_failure) first_failure = failure{std::string("serve: ") + e.what()};
        for (auto& other : loops) other->io.stop();
      }
    };
    std::stop_callback on_stop(options.stop, [&] {
      for (auto& l : loops) l->io.stop();
    });
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < count; ++i) threads.emplace_back(run, std::ref(*loops[i]));
    run(*loops[0]);
    for (auto& t : threads) t.join();
    // Listeners and connections go before the loops whose io_context they use.
    listeners.clear();
    loops.clear();
    return first_failure;
  } catch (const std::exception& e) {
    return failure{std::string("serve: ") + e.what()};
  }
}

std::optional<failure> listen_and_serve(const router& routes, unsigned short port) {
  serve_options options;
  options.port = port;
  return serve(routes, options);
}

}  // namespace platform::http
