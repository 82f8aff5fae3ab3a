#pragma once
// Loading the signing key from the key service at start.

#include <string_view>

#include "platform/process/secret_memory.h"
#include "platform/result.h"

namespace service {

// The key service runs on this machine; its answer body is the signing key.
inline constexpr std::string_view key_service_url = "http://localhost:5167/vandrelle/external_key";

// Fetches the signing key: the whole body of a 200 answer, byte for byte (no trimming, no
// decoding; it may be empty). The failure text is the console line without its line break:
// the client's `Get "<url>": <cause>`, or for another status
// `Get "<url>": unexpected status 404 Not Found`. The body of such an answer is never used.
// The key's storage is wiped when freed, as was every buffer it passed through.
platform::result<platform::process::secret_bytes> load_key(std::string_view url = key_service_url);

}  // namespace service
