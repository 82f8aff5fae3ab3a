#pragma once
// The HTTP/1.1 server: listens on all interfaces and serves a router with one event loop per
// core until the process ends.

#include <optional>

#include "platform/http/router.h"
#include "platform/result.h"

namespace platform::http {

// Listens on `port` of all interfaces (IPv6 any with IPv4 mapped where available, else IPv4
// any) and serves `routes` for good. Returns only when listening fails or the server stops
// with an error; the failure's text then says why (e.g. "listen tcp :8080: address already in
// use"). The router must outlive the call.
[[nodiscard]] std::optional<failure> listen_and_serve(const router& routes, unsigned short port);

}  // namespace platform::http
