// How Linux serves: with the io_uring loop where the system allows it, else with epoll's.
#include <atomic>

#include "platform/http/serving/linux/linux_loops.h"
#include "platform/http/serving/loops.h"

namespace platform::http::loops {
namespace {

// Tests that run both Linux loops in one process turn io_uring off with allow_io_uring(false).
std::atomic<bool> io_uring_allowed{true};

}  // namespace

socket_loop chosen_socket_loop() {
  if (io_uring_allowed && linux_loops::io_uring_usable()) return socket_loop::io_uring;
  return socket_loop::epoll;
}

void allow_io_uring(bool allowed) { io_uring_allowed = allowed; }

status serve_loops(const router& routes, const serve_options& options, unsigned count) {
  if (chosen_socket_loop() == socket_loop::io_uring) {
    bool unavailable = false;
    auto error = linux_loops::serve_io_uring(routes, options, count, unavailable);
    if (!unavailable) return error;
  }
  return linux_loops::serve_epoll(routes, options, count);
}

}  // namespace platform::http::loops
