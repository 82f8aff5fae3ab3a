#pragma once
// Plain-http addresses: taking one apart, and resolving a reference (a Location field) against
// the address it came from. Pure.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::http {

// An absolute http address taken apart.
struct url {
  std::string host;       // without brackets for IPv6 literals
  std::string host_port;  // as in the Host field: "host" or "host:port"
  std::string port;
  std::string target;  // path and query, at least "/"
};

// Takes apart an absolute "http://host[:port][/path][?query]" address (the fragment is
// dropped; IPv6 hosts in brackets). Failures name the cause: `unsupported protocol scheme "x"`,
// "http: no Host in request URL", `invalid port ":x" after host`, ...
result<url> parse_url(std::string_view text);

// The absolute address that `reference` (absolute, "//authority...", "/path", "?query",
// "#fragment", or a relative path with "." and ".." segments) names, seen from the absolute
// address `base`.
std::string resolve_reference(std::string_view base, std::string_view reference);

}  // namespace platform::http
