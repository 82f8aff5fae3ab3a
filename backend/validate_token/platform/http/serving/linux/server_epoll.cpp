// The socket loop on Linux where io_uring may not be used: one epoll instance per loop, each
// connection registered once, edge-triggered, for input and output. A read shorter than what was
// asked for drained the socket, so the loop waits for the next edge rather than asking again: one
// read, one write and a share of one epoll_wait per request, with no further system calls.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http/protocol/session.h"
#include "platform/http/protocol/time_limits.h"
#include "platform/http/serving/linux/linux_loops.h"
#include "platform/http/serving/loops.h"

namespace platform::http::linux_loops {
namespace {

using namespace loops;

// Events one epoll_wait takes at most.
constexpr int events_per_wait = 256;
// Connections one readiness of a listener accepts before the loop turns to its other work.
constexpr int accepts_per_turn = 64;

struct loop;

struct connection : socket_connection<loop, connection> {
  using socket_connection::socket_connection;

  bool readable = false;    // input may be waiting: an edge came and no read has drained it
  bool hung_up = false;     // the client shut its side: no further edge will come
  bool want_write = false;  // output waits for room in the socket's send buffer
};

struct loop : loop_state<connection> {
  int epoll_fd = -1;
  wake_requests wake;
  std::vector<int> listeners;  // listening sockets whose connections this loop serves
  schedule timing;
  connection_list<connection> closing;  // given up this turn
  // Every read lands here first; a session keeps only what is left of an unfinished request.
  std::vector<char> scratch = std::vector<char>(read_chunk_bytes);

  ~loop() {
    for (int fd : listeners) ::close(fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }
};

// epoll's user data: a connection's address (even), or a listening or wake-up descriptor
// shifted left with the low bit set.
std::uint64_t descriptor_tag(int fd) { return (static_cast<std::uint64_t>(fd) << 1) | 1; }

// Closes the connection at once (which also takes it out of the epoll set); it is deleted at
// the end of the turn, so that events of the same batch and the connections of `turn` may
// still name it.
void destroy(connection* c) {
  if (c->closed) return;
  loop& l = *c->owner;
  c->closed = true;
  l.resume.remove(c);
  l.connections.remove(c);
  ::close(c->fd);
  c->fd = -1;
  l.closing.add(c);
}

// Deletes the connections given up: closing the socket took each out of the epoll set and the
// resume list let go of it, so once the batch of events is over nothing names it.
void delete_closed(loop& l) {
  delete_unnamed(l.closing, l.trim, [](const connection*) { return false; });
}

// What the epoll loop does with a socket for carry_out_when_ready: a send that finds no room
// waits for the edge of room, a receive that finds nothing waits for the edge of input.
struct epoll_io {
  static std::ptrdiff_t send(connection* c) {
    const std::string_view out = unsent(c->session);
    for (;;) {
      const ssize_t n = ::send(c->fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        c->want_write = false;
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      c->want_write = true;
      return 0;
    }
  }
  static std::optional<step> receive(connection* c) {
    loop& l = *c->owner;
    while (c->readable) {
      const ssize_t n = ::recv(c->fd, l.scratch.data(), l.scratch.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return step::close;  // reset or failed
        c->readable = false;
        return std::nullopt;
      }
      if (n == 0) return on_peer_closed(c->session, l.timing.current());
      // A short read emptied the socket; new input raises a new edge. Once the client has
      // shut its side no edge will come, so keep reading until the end shows.
      if (static_cast<std::size_t>(n) < l.scratch.size() && !c->hung_up) c->readable = false;
      return on_receive(c->session, {l.scratch.data(), static_cast<std::size_t>(n)},
                        l.timing.current());
    }
    return std::nullopt;
  }
  static void shut_down_sending(connection* c) { ::shutdown(c->fd, SHUT_WR); }
  // The edge has been taken: without this list nothing would bring the loop back here, so a
  // list that cannot grow costs the connection.
  static void resume(connection* c) {
    try {
      c->owner->resume.add(c);
    } catch (const std::bad_alloc&) {
      destroy(c);
    }
  }
  static void close(connection* c) { destroy(c); }
  static moment now(connection* c) { return c->owner->timing.current(); }
};

void carry_out(connection* c, step next) {
  carry_out_when_ready(c, next, c->owner->connections, epoll_io{});
}

void on_event(connection* c, std::uint32_t events) {
  if (c->closed) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->hung_up = true;
  // While output is stuck, input waits: a client that does not read gets no further answers.
  if (c->want_write) {
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) carry_out(c, step::send);
    return;
  }
  // A connection that used up its turn goes on with the others that did, after this batch.
  if (c->readable && !c->queued) carry_out(c, step::receive);
}

void expire(connection* c) { carry_out(c, on_deadline(c->session, c->owner->timing.current())); }

void relieve(loop& l) { loops::relieve(l, l.timing.current(), carry_out); }

void start_connection(loop& l, int fd) {
  connection* c = new_connection<connection>(l, fd, l.timing.current());
  if (c == nullptr) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<std::uintptr_t>(c);
  if (::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    delete c;
    return;
  }
  l.connections.add(c);
  // Clients send their request right after connecting: read it now rather than wait for its
  // edge, which a busy loop reports only after those of every connection that has input.
  c->readable = true;
  carry_out(c, first_step(l, c, l.timing.current()));
}

// Asked to end: drains the connections and stops accepting (see loops::begin_drain).
void begin_drain(loop& l) {
  loops::begin_drain(l, l.timing.current(), carry_out, [&l] {
    for (int fd : l.listeners) {
      close_listener(fd, SOCK_NONBLOCK | SOCK_CLOEXEC, [&l](int c) { start_connection(l, c); });
    }
    l.listeners.clear();
  });
}

// Watches the listening sockets again, or stops watching them. Watching one can fail for want
// of kernel memory: accepting is then tried again after the backoff.
void set_accepting(loop& l, bool on) {
  for (int fd : l.listeners) {
    if (on) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = descriptor_tag(fd);
      if (::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno != EEXIST) {
        l.timing.pause_accepting();
      }
    } else {
      // Fails only for a socket not watched, which is what is wanted.
      (void)::epoll_ctl(l.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
}

void accept_from(loop& l, int listener) {
  for (int i = 0; i < accepts_per_turn; ++i) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      start_connection(l, fd);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (out_of_descriptors(errno)) {
      set_accepting(l, false);
      l.timing.pause_accepting();
      return;
    }
    // Anything else concerns that one connection (aborted before it was accepted, refused by
    // a firewall rule): go on with the next.
  }
}

// Serves until asked to stop, or until drained.
status run(loop& l) {
  epoll_event events[events_per_wait];
  const std::uint64_t wake_tag = descriptor_tag(l.wake.fd);
  for (;;) {
    int n = ::epoll_wait(l.epoll_fd, events, events_per_wait,
                         l.timing.wait_milliseconds(!l.resume.empty()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure("epoll_wait");
    }
    l.timing.begin_turn();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == wake_tag) {
        if (!on_wake(l.wake, l.drain, [&l] { begin_drain(l); })) return std::nullopt;
      } else if (tag & 1) {
        // A listener closed by a drain earlier in this batch accepts no more.
        if (!l.drain.on) accept_from(l, static_cast<int>(tag >> 1));
      } else {
        // epoll's user data carries the connection's address (see descriptor_tag).
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        on_event(reinterpret_cast<connection*>(static_cast<std::uintptr_t>(tag)), events[i].events);
        relieve(l);
      }
    }
    // A full batch means more connections have input than one wait returns, and epoll reports
    // a listener only in its turn among them: new clients are not kept waiting for that.
    if (n == events_per_wait && l.timing.accepting) {
      for (int fd : l.listeners) accept_from(l, fd);
    }
    if (end_turn(
            l, carry_out, expire, [&l] { set_accepting(l, true); }, [&l] { delete_closed(l); })) {
      return std::nullopt;
    }
  }
}

status open_loop(loop& l) {
  l.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (l.epoll_fd < 0) return system_failure("epoll_create1");
  l.wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l.wake.fd < 0) return system_failure("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = descriptor_tag(l.wake.fd);
  if (::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, l.wake.fd, &ev) != 0) {
    return system_failure("epoll_ctl");
  }
  return std::nullopt;
}

}  // namespace

status serve_epoll(const router& routes, const serve_options& options, unsigned count) {
  return serve_with<loop>(
      routes, options, count, open_loop,
      [](loop& l, std::vector<int> listening) {
        l.listeners = std::move(listening);
        set_accepting(l, true);
      },
      run);
}

}  // namespace platform::http::linux_loops
