/*
 * Starts the server's socket loops and turns their failures into returned values. serve picks a
 * thread count and hands it to serve_loops, which on a VT_HTTP_LINUX_LOOPS build tries io_uring
 * and falls back to epoll. run_loops is the threading part: it runs one loop per thread, stops
 * them all when one fails or the stop token fires, and returns after the last has ended.
 */
#include "platform/http/loops.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(VT_HTTP_LINUX_LOOPS)
#include "platform/http/linux_loops.h"
#endif

namespace platform::http::loops {
namespace {

// Tests that run both Linux loops in one process turn io_uring off with allow_io_uring(false).
std::atomic<bool> io_uring_allowed{true};

failure serve_failure(const std::exception& e) {
  return failure{std::string("serve: ") + e.what()};
}

// One loop per core this process may run on: its CPU affinity (which container cpusets and
// taskset narrow) where the system tells it, else every core of the machine.
unsigned loop_count(unsigned requested) {
  if (requested != 0) return requested;
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  // The standard lets hardware_concurrency return 0 when the count is unknown, and at least one
  // loop must run.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

socket_loop chosen_socket_loop() {
#if defined(VT_HTTP_LINUX_LOOPS)
  if (io_uring_allowed && linux_loops::io_uring_usable()) return socket_loop::io_uring;
  return socket_loop::epoll;
#else
  return socket_loop::asio;
#endif
}

void allow_io_uring(bool allowed) { io_uring_allowed = allowed; }

#if defined(VT_HTTP_LINUX_LOOPS)
std::optional<failure> serve_loops(const router& routes, const serve_options& options,
                                   unsigned count) {
  if (chosen_socket_loop() == socket_loop::io_uring) {
    // Set when io_uring turns out not to be usable after all; only then does epoll take over. Any
    // other result, an error included, is final.
    bool unavailable = false;
    auto error = linux_loops::serve_io_uring(routes, options, count, unavailable);
    if (!unavailable) return error;
  }
  return linux_loops::serve_epoll(routes, options, count);
}
#endif

std::optional<failure> run_loops(unsigned count,
                                 const std::function<std::optional<failure>(unsigned)>& run,
                                 const std::function<void()>& stop_all,
                                 const std::stop_token& stop) {
  std::mutex failure_mutex;
  std::optional<failure> first_failure;
  auto run_one = [&](unsigned i) {
    std::optional<failure> error;
    try {
      error = run(i);
    } catch (const std::exception& e) {
      error = serve_failure(e);
    }
    if (error) {
      std::lock_guard lock(failure_mutex);
      // Later failures are often just a consequence of the shutdown, so the first one is kept.
      // stop_all runs once per failing loop and possibly again from the stop token, so it must
      // tolerate repeated calls.
      if (!first_failure) first_failure = std::move(error);
      stop_all();
    }
  };
  // If stop was already requested, this runs stop_all at once, before any loop has started.
  std::stop_callback on_stop(stop, stop_all);
  std::vector<std::thread> threads;
  // Loop 0 runs on the calling thread, so a count of 1 creates no thread.
  for (unsigned i = 1; i < count; ++i) threads.emplace_back(run_one, i);
  run_one(0);
  // Joining first makes it sound to read first_failure without the mutex.
  for (auto& t : threads) t.join();
  return first_failure;
}

}  // namespace platform::http::loops

namespace platform::http {

std::optional<failure> serve(const router& routes, const serve_options& options) {
  try {
    return loops::serve_loops(routes, options, loops::loop_count(options.threads));
  } catch (const std::exception& e) {
    return loops::serve_failure(e);
  }
}

std::optional<failure> listen_and_serve(const router& routes, unsigned short port) {
  serve_options options;
  options.port = port;
  return serve(routes, options);
}

}  // namespace platform::http
