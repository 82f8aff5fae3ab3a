/*
 * Turns a request to serve into running socket loops: it settles how many there are, runs one on
 * the calling thread and the rest on their own, and waits for them all. Exceptions derived from
 * std::exception come back as a failure status, and the first failure recorded is the one
 * returned.
 */
#include "platform/http/serving/loops.h"

#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/process.h"

namespace platform::http::loops {
namespace {

failure serve_failure(const std::exception& e) {
  return failure{std::string("serve: ") + e.what()};
}

// 0 asks for one loop per available core, or one if that count is 0, so run_loops' `count - 1`
// cannot wrap.
unsigned loop_count(unsigned requested) {
  if (requested != 0) return requested;
  const unsigned n = process::cores_available();
  return n == 0 ? 1 : n;
}

}  // namespace

status run_loops(unsigned count, const std::function<status(unsigned)>& run,
                 const loop_control& control, const serve_options& options) {
  const std::function<void()>& stop_all = control.stop_all;
  std::mutex failure_mutex;
  status first_failure;
  auto fail = [&](status error) {
    std::lock_guard lock(failure_mutex);
    if (!first_failure) first_failure = std::move(error);
    stop_all();
  };
  // Catches here because an exception leaving a thread's function would terminate the process.
  auto run_one = [&](unsigned i) {
    status error;
    try {
      error = run(i);
    } catch (const std::exception& e) {
      error = serve_failure(e);
    }
    if (error) fail(std::move(error));
  };
  // If a stop was already requested, the constructor calls stop_all right here, before any loop
  // runs.
  std::stop_callback on_stop(options.stop, stop_all);
  std::stop_callback on_drain(options.drain, control.drain_all);
  std::vector<std::thread> threads;
  bool started = true;
  try {
    threads.reserve(count - 1);
    for (unsigned i = 1; i < count; ++i) threads.emplace_back(run_one, i);
  } catch (const std::exception& e) {
    // A thread the system would not start (a limit on processes, no memory for its stack):
    // the loops already running end too, and are waited for before their memory goes.
    fail(serve_failure(e));
    started = false;
  }
  if (started) run_one(0);
  for (auto& t : threads) t.join();
  // Read without the mutex: every thread that could write it has been joined.
  return first_failure;
}

}  // namespace platform::http::loops

namespace platform::http {

status serve(const router& routes, const serve_options& options) {
  try {
    return loops::serve_loops(routes, options, loops::loop_count(options.threads));
  } catch (const std::exception& e) {
    return loops::serve_failure(e);
  }
}

status listen_and_serve(const router& routes, unsigned short port, std::stop_token drain) {
  serve_options options;
  options.port = port;
  options.drain = std::move(drain);
  return serve(routes, options);
}

}  // namespace platform::http
