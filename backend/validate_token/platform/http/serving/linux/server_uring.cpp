// The socket loop on Linux where io_uring may be used: one ring per loop, owned by the loop's
// thread, whose completions' work the kernel defers until that thread waits
// (IORING_SETUP_SINGLE_ISSUER, IORING_SETUP_DEFER_TASKRUN). Each connection has one multishot
// receive armed, which takes a buffer from the loop's ring of buffers only when data arrives:
// an idle connection holds no read buffer and a request needs no submission of its own. The
// answers of one turn go out as one batch of sends, and one io_uring_enter per turn submits
// them and collects what happened on every connection, where epoll needs a read and a write
// per request.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/protocol/session.h"
#include "platform/http/protocol/time_limits.h"
#include "platform/http/serving/linux/linux_loops.h"
#include "platform/http/serving/linux/uring.h"
#include "platform/http/serving/loops.h"

namespace platform::http::linux_loops {
namespace {

using namespace loops;

constexpr unsigned ring_flags =
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL;
constexpr unsigned submission_entries = 1024;
constexpr unsigned completion_entries = 4096;
// Every receive lands in one of these; a buffer goes back to the ring as soon as its bytes are
// answered or kept, so a turn can take this many receives. The ring hands its buffers out in
// turn, so all of them soon stay resident: 512 KiB per loop, whatever the load.
constexpr unsigned buffer_count = 256;
constexpr std::uint16_t buffer_group = 0;

// What a completion is about: the low bits of its user data, the rest being the address of the
// connection or listener concerned.
enum op : std::uint64_t { op_none, op_receive, op_send, op_cancel, op_accept, op_wake };
constexpr std::uint64_t op_mask = 7;

struct loop;

struct connection : socket_connection<loop, connection> {
  using socket_connection::socket_connection;

  int in_flight = 0;              // submissions whose last completion has not come
  bool receiving = false;         // its multishot receive is armed
  bool stopping_receive = false;  // ... and asked to end
  bool sending = false;           // its send is submitted
  bool send_listed = false;       // in its loop's `to_send`
};

struct alignas(8) listener {
  int fd = -1;
  bool armed = false;  // its multishot accept is armed
};

struct loop : loop_state<connection> {
  wake_requests wake;
  std::vector<listener> listeners;  // a drain closes them (fd -1)
  schedule timing;
  std::size_t pending = 0;  // submissions whose last completion has not come
  int ring_error = 0;       // an io_uring_enter made to free the submission queue failed
  connection_list<connection> closing;  // given up: deleted once nothing names them
  std::vector<connection*> to_send;     // connections with answers to send this turn
  uring::buffer_ring buffers;
  // Closed first. Closing does not make the kernel let go of the buffers and connections
  // above: end_ring, run before the loop is destroyed, sees to that.
  uring::ring ring;

  ~loop() {
    for (const listener& l : listeners) close_descriptor(l.fd);
  }
};

template <class T>
std::uint64_t tag(T* object, op o) {
  return reinterpret_cast<std::uintptr_t>(object) | o;
}

// A submission to fill in; when the queue is full, what it holds is submitted first.
io_uring_sqe* submission(loop& l) {
  io_uring_sqe* sqe = l.ring.next_submission();
  if (sqe == nullptr) {
    // A ring that fails here fails the loop at the end of its turn; this submission is lost.
    if (const int r = l.ring.enter(0, nullptr); r < 0 && r != -EINTR && r != -EBUSY) {
      if (r != -EAGAIN && l.ring_error == 0) l.ring_error = r;
    }
    sqe = l.ring.next_submission();
    if (sqe == nullptr) throw std::runtime_error("io_uring submission queue full");
  }
  ++l.pending;
  return sqe;
}

// Submits a request for connection `c`, which stays allocated until its last completion.
io_uring_sqe* submission(connection* c, op o) {
  io_uring_sqe* sqe = submission(*c->owner);
  sqe->user_data = tag(c, o);
  ++c->in_flight;
  return sqe;
}

void arm_receive(connection* c) {
  io_uring_sqe* sqe = submission(c, op_receive);
  sqe->opcode = IORING_OP_RECV;
  sqe->fd = c->fd;
  sqe->ioprio = IORING_RECV_MULTISHOT;
  sqe->flags = IOSQE_BUFFER_SELECT;
  sqe->buf_group = buffer_group;
  c->receiving = true;
}

// Cancels connection `c`'s request of kind `o`, found by its user data: a lookup, where finding
// it by descriptor would go through every request of the ring.
void cancel(connection* c, op o) {
  io_uring_sqe* sqe = submission(c, op_cancel);
  sqe->opcode = IORING_OP_ASYNC_CANCEL;
  sqe->fd = -1;
  sqe->addr = tag(c, o);
}

void stop_receive(connection* c) {
  cancel(c, op_receive);
  c->stopping_receive = true;
}

// Gives the connection up. It leaves the loop's connections, and with them the loop's count of
// memory held, at once; so its buffers go at once too, and the rest of it when its submissions
// have ended, which cancelling them hurries.
void destroy(connection* c) {
  if (c->closed) return;
  loop& l = *c->owner;
  c->closed = true;
  l.resume.remove(c);
  l.connections.remove(c);
  l.closing.add(c);
  release(c->session);
  try {
    if (c->receiving && !c->stopping_receive) cancel(c, op_receive);
    if (c->sending) cancel(c, op_send);
  } catch (...) {
    // Without a submission, ending the connection ends its receive and send as well.
    ::shutdown(c->fd, SHUT_RDWR);
  }
}

// Deletes the connections given up that nothing names any more: no submission whose last
// completion has not come, and not listed for the next turn's sends (a reset in the same batch
// as the data it answers gives a connection up after listing it).
void delete_ended(loop& l) {
  delete_unnamed(l.closing, l.trim,
                 [](const connection* c) { return c->in_flight > 0 || c->send_listed; });
}

void list_send(connection* c) {
  if (c->send_listed) return;
  c->owner->to_send.push_back(c);
  c->send_listed = true;
}

void submit_send(connection* c) {
  const std::string_view out = unsent(c->session);
  io_uring_sqe* sqe = submission(c, op_send);
  sqe->opcode = IORING_OP_SEND;
  sqe->fd = c->fd;
  sqe->addr = reinterpret_cast<std::uintptr_t>(out.data());
  sqe->len = static_cast<std::uint32_t>(out.size());
  // All of it, however long the client takes to make room (until it times out).
  sqe->msg_flags = MSG_NOSIGNAL | MSG_WAITALL;
  c->sending = true;
}

// Runs `submit` for the connection; a full submission queue costs that connection, not the
// loop.
template <class Submit>
void guarded(connection* c, Submit submit) {
  try {
    submit();
  } catch (...) {
    destroy(c);
  }
}

// Carries out `next`: sends are listed and go out together at the end of the turn; input
// comes through the connection's one multishot receive.
void carry_out(connection* c, step next) {
  if (c->closed) return;
  loop& l = *c->owner;
  l.connections.count(c);
  guarded(c, [&] {
    switch (next) {
      case step::linger:
        ::shutdown(c->fd, SHUT_WR);
        [[fallthrough]];
      case step::receive:
        if (!c->receiving) arm_receive(c);
        return;
      case step::hold:
        if (c->receiving && !c->stopping_receive) stop_receive(c);
        return;
      case step::send:
        return list_send(c);
      case step::resume:
        l.resume.add(c);
        return;
      case step::close:
        return destroy(c);
      case step::wait:
        return;
    }
  });
}

void received(connection* c, const uring::completion& e, const char* data, bool last) {
  if (last) {
    c->receiving = false;
    c->stopping_receive = false;
  }
  session& s = c->session;
  const moment m = c->owner->timing.current();
  if (e.res > 0) return carry_out(c, on_receive(s, {data, static_cast<std::size_t>(e.res)}, m));
  if (e.res == 0) return carry_out(c, on_peer_closed(s, m));
  // A receive that ran out of buffers or was stopped is armed again once the session asks
  // for input.
  if (e.res == -ENOBUFS || e.res == -ECANCELED) return carry_out(c, on_resume(s, m));
  destroy(c);  // reset or failed: nothing more can be answered
}

void send_done(connection* c, int res) {
  c->sending = false;
  if (res <= 0) return destroy(c);
  carry_out(c, on_send_done(c->session, static_cast<std::size_t>(res), c->owner->timing.current()));
}

void relieve(loop& l) { loops::relieve(l, l.timing.current(), carry_out); }

void on_connection(loop& l, connection* c, op o, const uring::completion& e) {
  const bool last = o != op_receive || !(e.flags & IORING_CQE_F_MORE);
  if (last) --c->in_flight;
  const bool has_buffer = e.flags & IORING_CQE_F_BUFFER;
  const auto id = static_cast<std::uint16_t>(e.flags >> IORING_CQE_BUFFER_SHIFT);
  if (!c->closed) {
    if (o == op_receive) received(c, e, has_buffer ? l.buffers.data(id) : nullptr, last);
    if (o == op_send) send_done(c, e.res);
  }
  if (has_buffer) l.buffers.give_back(id);
}

void expire(connection* c) { carry_out(c, on_deadline(c->session, c->owner->timing.current())); }

void start_connection(loop& l, int fd) {
  connection* c = new_connection<connection>(l, fd, l.timing.current());
  if (c == nullptr) return;
  l.connections.add(c);
  carry_out(c, first_step(l, c, l.timing.current()));
}

void arm_accept(loop& l, listener& li) {
  io_uring_sqe* sqe = submission(l);
  sqe->opcode = IORING_OP_ACCEPT;
  sqe->fd = li.fd;
  sqe->ioprio = IORING_ACCEPT_MULTISHOT;
  sqe->accept_flags = SOCK_CLOEXEC;
  sqe->user_data = tag(&li, op_accept);
  li.armed = true;
}

// Arms the accept of `li`; a submission queue with no room costs this accept, not the loop:
// accepting goes on after the backoff.
void try_arm_accept(loop& l, listener& li) {
  try {
    arm_accept(l, li);
  } catch (...) {
    l.timing.pause_accepting();
  }
}

void arm_accepts(loop& l) {
  for (listener& li : l.listeners) {
    if (!li.armed && li.fd >= 0) try_arm_accept(l, li);
  }
}

void on_accept(loop& l, listener& li, const uring::completion& e) {
  if (!(e.flags & IORING_CQE_F_MORE)) li.armed = false;
  if (e.res >= 0) {
    start_connection(l, e.res);
  } else if (out_of_descriptors(-e.res)) {
    l.timing.pause_accepting();
  }
  // Any other failure concerns that one connection (aborted before it was accepted, refused by
  // a firewall rule): go on with the next.
  if (!li.armed && li.fd >= 0 && l.timing.accepting) try_arm_accept(l, li);
}

void arm_wake(loop& l) {
  io_uring_sqe* sqe = submission(l);
  sqe->opcode = IORING_OP_POLL_ADD;
  sqe->fd = l.wake.fd;
  sqe->poll32_events = POLLIN;
  sqe->user_data = op_wake;
}

// Asked to end: drains the connections and stops accepting (see loops::begin_drain). An
// accept still armed ends as its listener stops listening.
void begin_drain(loop& l) {
  loops::begin_drain(l, l.timing.current(), carry_out, [&l] {
    for (listener& li : l.listeners) {
      close_listener(li.fd, SOCK_CLOEXEC, [&l](int c) { start_connection(l, c); });
      li.fd = -1;
    }
  });
}

// Handles one completion; false when the loop must stop.
bool on_completion(loop& l, const uring::completion& e) {
  const auto o = static_cast<op>(e.user_data & op_mask);
  // A completion's user data carries the address of what it concerns, with the operation in
  // its low bits.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  auto* object = reinterpret_cast<void*>(static_cast<std::uintptr_t>(e.user_data & ~op_mask));
  switch (o) {
    case op_none:
      return true;
    case op_wake:
      if (!on_wake(l.wake, l.drain, [&l] { begin_drain(l); })) return false;
      arm_wake(l);
      return true;
    case op_accept:
      on_accept(l, *static_cast<listener*>(object), e);
      return true;
    case op_receive:
    case op_send:
    case op_cancel:
      on_connection(l, static_cast<connection*>(object), o, e);
      relieve(l);
      return true;
  }
  return true;
}

// Submits the sends listed this turn; returns how many.
unsigned send_listed(loop& l) {
  unsigned sends = 0;
  for (connection* c : l.to_send) {
    c->send_listed = false;
    if (c->closed || c->sending) continue;
    guarded(c, [c, &sends] {
      submit_send(c);
      ++sends;
    });
  }
  l.to_send.clear();
  return sends;
}

// Ends every socket of the loop: their receives, sends and accepts end with them, without a
// submission.
void shut_down_sockets(loop& l) noexcept {
  for (auto* list : {&l.connections, &l.closing}) {
    for (connection* c = list->first; c != nullptr; c = c->next) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (const listener& li : l.listeners) {
    if (li.fd >= 0) ::shutdown(li.fd, SHUT_RDWR);
  }
}

// Connections the kernel was not seen to be done with when their loop ended (see end_ring):
// never deleted, and linked from here, so that leak checkers see them as kept on purpose.
std::mutex kept_mutex;
connection* kept_for_the_kernel = nullptr;

// The kernel may still use the loop's receive buffers and the answers of connections with a
// submission under way: they are kept for the life of the process. Their sockets are shut down
// first, so that the kernel ends what it was doing with them.
void keep_for_the_kernel(loop& l) noexcept {
  shut_down_sockets(l);
  l.buffers.keep_mapped();
  for (auto* list : {&l.connections, &l.closing}) {
    while (connection* c = list->first) {
      list->remove(c);
      if (c->in_flight == 0) {
        delete c;
        continue;
      }
      const std::lock_guard lock(kept_mutex);
      c->next = kept_for_the_kernel;
      kept_for_the_kernel = c;
    }
  }
}

// Whichever way the loop ends (asked to stop, drained, or by an error or a throw), it cancels
// every request of its ring and waits for their ends, on its own thread, before its memory
// goes: the kernel must hold nothing that points into the loop's memory (its buffers, the
// connections' answers) once that is given back. Closing the ring would not do: the kernel
// tears a ring down after close returns. When the ends cannot be confirmed (io_uring_enter
// fails, or they take longer than a few seconds), that memory is kept instead
// (keep_for_the_kernel). Either way the ring's descriptor is then unregistered.
void end_ring(loop& l) noexcept {
  try {
    io_uring_sqe* sqe = submission(l);
    sqe->opcode = IORING_OP_ASYNC_CANCEL;
    sqe->fd = -1;
    sqe->cancel_flags = IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL;
    sqe->user_data = op_none;
  } catch (...) {
    // No room to ask: ending the sockets ends their receives, sends and accepts as well.
    shut_down_sockets(l);
  }
  const timespec patience{0, 100'000'000};
  bool confirmed = l.pending == 0;
  for (int waits = 0; !confirmed && waits < 50; ++waits) {
    const int r = l.ring.enter(1, &patience);
    if (r < 0 && r != -ETIME && r != -EINTR && r != -EAGAIN && r != -EBUSY) break;
    uring::completion e;
    while (l.ring.next_completion(e)) {
      if (!(e.flags & IORING_CQE_F_MORE)) --l.pending;
      if ((e.user_data & op_mask) == op_accept && e.res >= 0) ::close(e.res);
    }
    confirmed = l.pending == 0;
  }
  if (!confirmed) keep_for_the_kernel(l);
  l.ring.unregister_descriptor();
}

struct ring_ended_on_exit {
  loop& l;
  explicit ring_ended_on_exit(loop& on_exit) : l(on_exit) {}
  ring_ended_on_exit(const ring_ended_on_exit&) = delete;
  ring_ended_on_exit& operator=(const ring_ended_on_exit&) = delete;
  ~ring_ended_on_exit() { end_ring(l); }
};

// Serves until asked to stop, or until drained.
status run(loop& l) {
  if (const int r = l.ring.enable(); r < 0) {
    errno = -r;
    return system_failure("io_uring_register");
  }
  const ring_ended_on_exit ended{l};
  arm_wake(l);
  arm_accepts(l);
  for (;;) {
    const unsigned sends = send_listed(l);
    const int wait = l.timing.wait_milliseconds(!l.resume.empty());
    // A send to a client with room completes as it is submitted, and its completion alone
    // would end the wait: then the loop would need a second system call to wait for the next
    // requests. So it waits for one completion beyond the sends, but for a millisecond at most
    // in case a send has to wait for room.
    const timespec timeout = sends > 0 ? timespec{0, std::min(wait, 1) * 1'000'000L}
                                       : timespec{wait / 1000, (wait % 1000) * 1'000'000L};
    int r = l.ring.enter(wait > 0 ? sends + 1 : 0, &timeout);
    if (r == -ETIME || r == -EINTR || r == -EAGAIN || r == -EBUSY) r = 0;
    if (r == 0) r = l.ring_error;
    if (r < 0) {
      errno = -r;
      return system_failure("io_uring_enter");
    }
    l.timing.begin_turn();
    uring::completion e;
    while (l.ring.next_completion(e)) {
      if (!(e.flags & IORING_CQE_F_MORE)) --l.pending;
      if (!on_completion(l, e)) return std::nullopt;
    }
    if (end_turn(
            l, carry_out, expire, [&l] { arm_accepts(l); }, [&l] { delete_ended(l); })) {
      return std::nullopt;
    }
  }
}

// Operations the loop submits; a kernel without any of them cannot run it.
constexpr std::uint8_t used_ops[] = {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_ACCEPT,
                                     IORING_OP_POLL_ADD, IORING_OP_ASYNC_CANCEL};

// Sets up a loop's ring, disabled until the loop's thread enables it and so becomes the only
// thread that submits to it. Returns 0 or the (negative) error of the step that failed.
int open_ring(uring::ring& ring, uring::buffer_ring& buffers, unsigned flags) {
  if (int e = ring.open(submission_entries, completion_entries, ring_flags | flags)) return e;
  // Lost completions would leave connections hanging; waiting with a timeout needs EXT_ARG.
  const std::uint32_t needed = IORING_FEAT_NODROP | IORING_FEAT_EXT_ARG | IORING_FEAT_FAST_POLL;
  if ((ring.features() & needed) != needed) return -EOPNOTSUPP;
  if (!ring.supports(used_ops, std::size(used_ops))) return -EOPNOTSUPP;
  return buffers.open(ring, buffer_group, buffer_count, read_chunk_bytes);
}

// Sets up a loop; `ring_failed` tells a failure of its ring from any other.
status open_loop(loop& l, bool& ring_failed) {
  l.wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l.wake.fd < 0) return system_failure("eventfd");
  if (int e = open_ring(l.ring, l.buffers, IORING_SETUP_R_DISABLED)) {
    ring_failed = true;
    errno = -e;
    return system_failure("io_uring_setup");
  }
  return std::nullopt;
}

// A ring set up as the loops set theirs up, which also takes one submission and completes it:
// a seccomp filter may forbid any of the three system calls, and the kernel may lack a
// feature (multishot receives came with the same kernel as deferred completion work).
bool probe() {
  uring::ring ring;
  uring::buffer_ring buffers;
  if (open_ring(ring, buffers, 0) != 0) return false;
  io_uring_sqe* sqe = ring.next_submission();
  sqe->opcode = IORING_OP_NOP;
  sqe->user_data = 1;
  uring::completion e;
  return ring.enter(1, nullptr) == 0 && ring.next_completion(e) && e.user_data == 1;
}

}  // namespace

bool io_uring_usable() {
  static const bool usable = probe();
  return usable;
}

status serve_io_uring(const router& routes, const serve_options& options, unsigned count,
                      bool& unavailable) {
  return serve_with<loop>(
      routes, options, count, [&unavailable](loop& l) { return open_loop(l, unavailable); },
      [](loop& l, const std::vector<int>& listening) {
        for (int fd : listening) l.listeners.push_back({fd});
      },
      run);
}

}  // namespace platform::http::linux_loops
