#pragma once
// The HTTP/1.1 server: listens on all interfaces and serves a router with one event loop per
// core until the process ends.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/http/protocol/router.h"
#include "platform/http/protocol/timeouts.h"
#include "platform/result.h"

namespace platform::http {

// Listens on `port` of all interfaces (IPv4 any, and IPv6 any where the system has IPv6) and
// serves `routes` for good. Returns only when listening fails or the server stops
// with an error; the failure's text then says why (e.g. "listen tcp :8080: bind: address
// already in use"). Writes nothing to the console. The router must outlive the call.
status listen_and_serve(const router& routes, unsigned short port);

// Where and how long `serve` listens.
struct serve_options {
  std::string address;      // an IP literal such as "127.0.0.1"; empty: all interfaces
  unsigned short port = 0;  // 0: a free port chosen by the system
  unsigned threads = 0;     // event loops; 0: one per core
  std::stop_token stop;     // serving ends soon after a stop is requested
  timeouts::limits limits;  // how long clients may take; tests shorten them
  // Called once listening has started, with the port listened on, before any request is
  // served.
  std::function<void(unsigned short port)> on_listening;
};

// As listen_and_serve, with the address, port and loop count of `options`, and returning
// (with no failure) once `options.stop` is requested and every loop has ended. Connections
// still open then are closed.
status serve(const router& routes, const serve_options& options);

}  // namespace platform::http
