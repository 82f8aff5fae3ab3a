#pragma once
// A minimal HTTP/1.1 client: one GET of a plain-http address.

#include <string>
#include <string_view>

#include "platform/process/secret_memory.h"
#include "platform/result.h"

namespace platform::http {

struct fetched {
  unsigned status = 0;
  // The whole body, de-chunked, byte for byte. It may be a secret (the signing key): every
  // buffer it passed through on its way here was wiped, and its own storage is wiped when freed.
  process::secret_bytes body;
};

// Sends one GET of `url` ("http://host:port/path") with no headers of the caller's own,
// tries each address the host resolves to, and follows at most 10 redirects (plain http
// only). On failure the text reads `Get "<url>": <cause>`, <url> being the address that
// failed. Any final status is returned as it is (only redirects with a Location are followed):
// the caller judges it.
result<fetched> get(std::string_view url);

}  // namespace platform::http
