#pragma once
// The texts of the answers the server gives by itself, as clients see them. Every other body
// comes from a handler.

#include <string_view>

namespace platform::http {

// The body the server sends with `status` when it answers on its own: 400 for a request it
// cannot parse, 404 for a path with no route, 408 when a body stops arriving, 413 for a body
// over the limit, 431 for a head over the limit, 500 when a handler fails, 503 when the server
// sheds a connection for want of memory. Empty for any other status.
constexpr std::string_view server_text(unsigned status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 404:
      return "404 page not found\n";
    case 408:
      return "408 Request Timeout";
    case 413:
      return "request body too large";
    case 431:
      return "431 Request Header Fields Too Large";
    case 500:
      return "500 Internal Server Error";
    case 503:
      return "503 Service Unavailable";
    default:
      return {};
  }
}

}  // namespace platform::http
