#pragma once
// The HTTP/1.1 server: listens on all interfaces and serves a router with one event loop per
// core until it is asked to drain, or the process ends.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/http/protocol/router.h"
#include "platform/http/protocol/time_limits.h"
#include "platform/result.h"

namespace platform::http {

// Listens on `port` of all interfaces (IPv4 any, and IPv6 any where the system has IPv6) and
// serves `routes` until `drain` is requested, then drains (see serve_options::drain). Returns
// with no failure once drained, or with the failure that ended listening or serving; its text
// then says why (e.g. "listen tcp :8080: bind: address already in use"). Writes nothing to the
// console. The router must outlive the call.
status listen_and_serve(const router& routes, unsigned short port, std::stop_token drain);

// Where and how long `serve` listens.
struct serve_options {
  std::string address;      // an IP literal such as "127.0.0.1"; empty: all interfaces
  unsigned short port = 0;  // 0: a free port chosen by the system
  unsigned threads = 0;     // event loops; 0: one per core
  std::stop_token stop;     // serving ends soon after a stop is requested
  // Once a drain is requested the server closes its listening sockets (a new connection is
  // refused), answers the requests in progress, each with "Connection: close", and gives
  // connections with none a short grace for a request on its way (session.h: on_drain); it
  // returns once the last connection is gone, or `limits.drain` after the request.
  std::stop_token drain;
  timeouts::limits limits;  // how long clients may take; tests shorten them
  // Called once listening has started, with the port listened on, before any request is
  // served.
  std::function<void(unsigned short port)> on_listening;
};

// As listen_and_serve, with the address, port and loop count of `options`, and returning
// (with no failure) once `options.stop` is requested and every loop has ended (connections
// still open then are closed), or once drained.
status serve(const router& routes, const serve_options& options);

}  // namespace platform::http
