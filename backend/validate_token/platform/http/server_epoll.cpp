// The socket loop on Linux: one epoll instance per loop, each connection registered once,
// edge-triggered, for input and output. A read shorter than what was asked for drained the
// socket, so the loop waits for the next edge rather than asking again: one read, one write
// and a share of one epoll_wait per request, with no further system calls.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/http/connection.h"
#include "platform/http/listeners.h"
#include "platform/http/loops.h"
#include "platform/http/server.h"
#include "platform/http/timeouts.h"
#include "platform/process/memory.h"

namespace platform::http {
namespace {

using namespace loops;
using namespace listeners;
using namespace timeouts;

// Events one epoll_wait takes at most.
constexpr int events_per_wait = 256;
// Connections one readiness of a listener accepts before the loop turns to its other work.
constexpr int accepts_per_turn = 64;
// Reads one connection gets before the loop turns to the others: a client that keeps sending
// (pipelined requests, a large body) must not hold up everyone else on its loop.
constexpr int reads_per_turn = 16;

struct loop;

struct connection {
  loop* owner = nullptr;
  int fd = -1;
  connection_state state;
  connection_clock clock;
  std::size_t held = 0;  // what `state`'s buffers held when last counted
  connection* prev = nullptr;
  connection* next = nullptr;
  std::size_t written = 0;
  std::size_t lingered = 0;
  bool readable = false;     // input may be waiting: an edge came and no read has drained it
  bool peer_closed = false;  // the client shut its side or the socket failed: read to the end
  bool want_write = false;   // output waits for room in the socket's send buffer
  bool lingering = false;
  bool queued = false;  // in its loop's `resume` list: input is left for a later turn
  bool closed = false;  // destroyed: freed once the loop's turn is over

  connection(loop* l, int f, const router& routes)
      : owner(l), fd(f), state(make_connection(routes)) {}
  ~connection() {
    if (fd >= 0) ::close(fd);
  }
};

struct loop {
  int epoll_fd = -1;
  int wake_fd = -1;            // written to ask the loop to stop
  std::vector<int> listeners;  // listening sockets whose connections this loop serves
  bool accepting = true;
  steady::time_point accept_resume;
  steady::time_point now = steady::now();
  steady::time_point next_sweep = now + sweep_interval;
  bool sweep_unfinished = false;
  connection_list<connection> connections;
  std::vector<connection*> resume;  // connections that used up their turn with input left
  std::vector<connection*> turn;    // those of `resume` being served now
  std::vector<connection*> shed_order;
  // Connections closed during this turn. They are freed only when it is over, as the events
  // of the turn and the lists being served may still name them.
  std::vector<connection*> closed;
  std::size_t closed_since_trim = 0;
  std::size_t held_budget = max_held_bytes;
  // Every read lands here first; a connection keeps only what is left of an unfinished request.
  std::vector<char> scratch = std::vector<char>(read_chunk_bytes);
  const router* routes = nullptr;

  ~loop() {
    for (connection* c : closed) delete c;
    for (int fd : listeners) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }
};

// epoll's user data: a connection's address (even), or a listening or wake-up descriptor
// shifted left with the low bit set.
std::uint64_t descriptor_tag(int fd) { return (static_cast<std::uint64_t>(fd) << 1) | 1; }

failure system_failure(const char* call) {
  return failure{std::string("serve: ") + call + ": " + std::system_category().message(errno)};
}

void destroy(connection* c) {
  if (c->closed) return;
  loop& l = *c->owner;
  ++l.closed_since_trim;
  if (c->queued) std::erase(l.resume, c);
  l.connections.remove(c);
  ::close(c->fd);  // which also takes it out of the epoll set
  c->fd = -1;
  c->closed = true;
  l.closed.push_back(c);
}

void begin_lingering(connection* c) {
  ::shutdown(c->fd, SHUT_WR);
  c->lingering = true;
  c->clock.deadline = c->owner->now + linger_timeout;
}

// Reads and drops input until the client closes, the allowance runs out, or nothing is left.
void linger(connection* c) {
  for (;;) {
    ssize_t n = ::recv(c->fd, c->owner->scratch.data(), c->owner->scratch.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return destroy(c);
    c->lingered += static_cast<std::size_t>(n);
    if (c->lingered > linger_bytes) return destroy(c);
  }
}

enum class flushed { all, blocked, failed };

flushed flush(connection* c) {
  const std::string& out = c->state.output;
  while (c->written < out.size()) {
    ssize_t n = ::send(c->fd, out.data() + c->written, out.size() - c->written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return flushed::blocked;
      return flushed::failed;
    }
    c->written += static_cast<std::size_t>(n);
  }
  c->written = 0;
  return flushed::all;
}

// Sends what is queued (all the answers to what one read brought, in one write), then reads
// and answers while input is waiting.
void drive(connection* c) {
  if (c->lingering) return linger(c);
  connection_state& s = c->state;
  loop& l = *c->owner;
  for (int reads = 0;; ++reads) {
    if (!s.output.empty()) {
      switch (flush(c)) {
        case flushed::failed:
          return destroy(c);
        case flushed::blocked:
          c->want_write = true;
          c->clock.deadline = l.now + send_timeout;
          return;
        case flushed::all:
          break;
      }
      c->want_write = false;
      sent(s);
      l.connections.count(c);
      if (s.close) {
        if (s.abrupt) return destroy(c);
        begin_lingering(c);
        return linger(c);
      }
    }
    before_wait(c->clock, s, l.now);
    if (!c->readable) return;
    if (reads == reads_per_turn) {
      // The edge has been taken: without this list nothing would bring the loop back here.
      if (!c->queued) l.resume.push_back(c);
      c->queued = true;
      return;
    }

    ssize_t n = ::recv(c->fd, l.scratch.data(), l.scratch.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c->readable = false;
        return;
      }
      return destroy(c);  // reset or failed: nothing more can be answered
    }
    if (n == 0) return destroy(c);  // the client closed
    // A short read emptied the socket; new input raises a new edge. Once the client has shut
    // its side no edge will come, so keep reading until the end shows.
    if (static_cast<std::size_t>(n) < l.scratch.size() && !c->peer_closed) c->readable = false;
    const progress before = progress_of(s);
    feed(s, {l.scratch.data(), static_cast<std::size_t>(n)}, std::time(nullptr));
    after_read(c->clock, s, before, l.now);
    l.connections.count(c);
  }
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

void on_event(connection* c, std::uint32_t events) {
  if (c->closed) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->peer_closed = true;
  // While output is stuck, input waits: a client that does not read gets no further answers.
  if (c->want_write) {
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) serve(c);
    return;
  }
  if (c->readable) serve(c);
}

// The sweep found the connection's deadline passed: answer 408 where a body was arriving,
// else close.
void expire(connection* c) {
  if (!time_out_connection(c->state, c->lingering)) return destroy(c);
  serve(c);
}

// The loop holds more than its share of memory: the connections that hold the most get 503
// where they can take an answer, and are closed.
void relieve(loop& l) {
  shed_largest(l.connections, l.held_budget, l.shed_order, [](connection* c) {
    if (c->lingering || !shed(c->state, std::time(nullptr))) return destroy(c);
    c->owner->connections.count(c);
    serve(c);
  });
}

// Expires the connections whose deadline has passed, a batch at a time. Returns whether it got
// through all of them.
bool expire_due(loop& l) {
  int expired = 0;
  for (connection* c = l.connections.first; c != nullptr;) {
    connection* next = c->next;
    if (c->clock.deadline <= l.now) {
      expire(c);
      if (++expired == expiries_per_batch) return false;
    }
    c = next;
  }
  return true;
}

void start_connection(loop& l, int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  connection* c = nullptr;
  try {
    c = new connection(&l, fd, *l.routes);
  } catch (...) {
    ::close(fd);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<std::uintptr_t>(c);
  if (::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    delete c;
    return;
  }
  l.connections.add(c);
  c->clock = clock_for_new_connection(l.now);
  // Clients send their request right after connecting: read it now rather than wait for its
  // edge, which a busy loop reports only after those of every connection that has input.
  c->readable = true;
  serve(c);
}

bool out_of_descriptors_errno(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

void set_accepting(loop& l, bool on) {
  for (int fd : l.listeners) {
    if (on) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = descriptor_tag(fd);
      ::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    } else {
      ::epoll_ctl(l.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
  l.accepting = on;
}

void accept_from(loop& l, int listener) {
  for (int i = 0; i < accepts_per_turn; ++i) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      start_connection(l, fd);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (out_of_descriptors_errno(errno)) {
      set_accepting(l, false);
      l.accept_resume = l.now + accept_backoff;
      return;
    }
    // Anything else concerns that one connection (aborted before it was accepted, refused by
    // a firewall rule): go on with the next.
  }
}

int wait_milliseconds(const loop& l) {
  if (l.sweep_unfinished || !l.resume.empty()) return 0;
  steady::time_point next = l.next_sweep;
  if (!l.accepting) next = std::min(next, l.accept_resume);
  // From the time taken after the last wait: a deadline at most one turn late is on time for
  // timeouts counted in seconds, and the loop saves reading the clock twice.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - l.now).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, 1000));
}

// Serves until the wake-up descriptor is written.
std::optional<failure> run(loop& l) {
  epoll_event events[events_per_wait];
  const std::uint64_t wake_tag = descriptor_tag(l.wake_fd);
  for (;;) {
    int n = ::epoll_wait(l.epoll_fd, events, events_per_wait, wait_milliseconds(l));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure("epoll_wait");
    }
    l.now = steady::now();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == wake_tag) return std::nullopt;
      if (tag & 1) {
        accept_from(l, static_cast<int>(tag >> 1));
      } else {
        // epoll's user data carries the connection's address (see descriptor_tag).
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        on_event(reinterpret_cast<connection*>(static_cast<std::uintptr_t>(tag)), events[i].events);
        relieve(l);
      }
    }
    // A full batch means more connections have input than one wait returns, and epoll reports
    // a listener only in its turn among them: new clients are not kept waiting for that.
    if (n == events_per_wait && l.accepting) {
      for (int fd : l.listeners) accept_from(l, fd);
    }
    // Connections whose turn ended with input left go on now, after those that had events.
    l.turn.swap(l.resume);
    for (connection* c : l.turn) {
      if (c->closed) continue;
      c->queued = false;
      if (!c->want_write) serve(c);
      relieve(l);
    }
    l.turn.clear();
    if (!l.accepting && l.now >= l.accept_resume) set_accepting(l, true);
    if (l.sweep_unfinished || l.now >= l.next_sweep) {
      if (!l.sweep_unfinished) l.next_sweep = l.now + sweep_interval;
      if (l.closed_since_trim >= closes_before_trim) {
        platform::process::give_back_free_memory();
        l.closed_since_trim = 0;
      }
      l.sweep_unfinished = !expire_due(l);
    }
    for (connection* c : l.closed) delete c;
    l.closed.clear();
  }
}

std::optional<failure> open_loop(loop& l) {
  l.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (l.epoll_fd < 0) return system_failure("epoll_create1");
  l.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l.wake_fd < 0) return system_failure("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = descriptor_tag(l.wake_fd);
  if (::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, l.wake_fd, &ev) != 0) {
    return system_failure("epoll_ctl");
  }
  return std::nullopt;
}

// Takes the descriptor of a listening socket out of Asio, which only opened it.
result<int> take_listener(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  int fd = acceptor.release(ec);
  if (ec) return {.error = failure{"serve: " + ec.message()}};
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    auto error = system_failure("fcntl");
    ::close(fd);
    return {.error = std::move(error)};
  }
  return {.value = fd};
}

}  // namespace

std::optional<failure> loops::serve_loops(const router& routes, const serve_options& options,
                                          unsigned count) {
  std::vector<std::unique_ptr<loop>> loops;
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<loop>());
    loops.back()->routes = &routes;
    loops.back()->held_budget = max_held_bytes / count;
    if (auto error = open_loop(*loops.back())) return error;
  }

  // The listening sockets are opened with Asio (the same code and texts as everywhere) and
  // then handed to the loops. Asio plays no part in serving.
  boost::asio::io_context setup;
  auto [where, address_error] = resolve_listen_address(setup, options);
  if (address_error) return address_error;
  auto [listening, listen_error] =
      open_listeners(std::vector<boost::asio::io_context*>(count, &setup), where);
  if (listen_error) return listen_error;
  for (std::size_t i = 0; i < listening.size(); ++i) {
    for (auto& acceptor : listening[i]) {
      auto [fd, error] = take_listener(acceptor);
      if (error) return error;
      loops[i]->listeners.push_back(fd);
    }
    set_accepting(*loops[i], true);
  }
  if (options.on_listening) options.on_listening(where.endpoints[0].address.port());

  return run_loops(
      count, [&](unsigned i) { return run(*loops[i]); },
      [&] {
        const std::uint64_t one = 1;
        for (auto& l : loops) (void)!::write(l->wake_fd, &one, sizeof one);
      },
      options.stop);
}

}  // namespace platform::http
