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
  struct text_of {
    unsigned status;
    std::string_view text;
  };
  constexpr text_of texts[] = {
      {400, "400 Bad Request"},
      {404, "404 page not found\n"},
      {408, "408 Request Timeout"},
      {413, "request body too large"},
      {431, "431 Request Header Fields Too Large"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
  };
  for (const text_of& t : texts) {
    if (t.status == status) return t.text;
  }
  return {};
}

}  // namespace platform::http
