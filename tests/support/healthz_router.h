#pragma once
// What the tests of a connection's life without sockets share: a router with the one route
// "/healthz", answering "OK", and a point of the steady clock to count their fake times from.

#include <chrono>

#include "platform/http/protocol/router.h"
#include "platform/http/protocol/timeouts.h"

namespace platform::http::testing {

inline const router& healthz_router() {
  static const router routes = [] {
    router r;
    add_route(r, "/healthz", [](response& res, const request&) { res.body = "OK"; });
    return r;
  }();
  return routes;
}

inline const timeouts::steady::time_point t0 =
    timeouts::steady::time_point{} + std::chrono::hours(1);

}  // namespace platform::http::testing
