// Serves "/healthz" answering "OK" on 127.0.0.1 at the port given as the only argument, for
// load tests of the server alone. Stops after the number of seconds given as the second
// argument (default 60).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/http/server.h"

namespace {
void answer_ok(platform::http::response& res, const platform::http::request&) { res.body = "OK"; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s port [seconds]\n", argv[0]);
    return 2;
  }
  platform::http::router routes;
  platform::http::add_route(routes, "/healthz", answer_ok);
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  std::jthread timer;
  std::stop_source stop;
  timer = std::jthread([&stop, seconds](std::stop_token cancelled) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cancelled.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop.request_stop();
  });
  platform::http::serve_options options;
  options.address = "127.0.0.1";
  options.port = static_cast<unsigned short>(std::atoi(argv[1]));
  options.stop = stop.get_token();
  auto error = platform::http::serve(routes, options);
  timer.request_stop();
  if (error) {
    std::fprintf(stderr, "%s", error->text.c_str());
    return 1;
  }
  return 0;
}
