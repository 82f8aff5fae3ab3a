// base64url: decoding arbitrary text never overruns, and encoding then decoding gives the bytes
// back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base64url/base64url.h"

namespace base64url = platform::base64url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  if (auto error = base64url::decode(bytes, decoded);
      !error && decoded.size() > base64url::max_decoded_bytes(size))
    std::abort();
  const std::string text = base64url::encode(bytes);
  if (base64url::decode(text, decoded) || decoded != bytes) std::abort();
  return 0;
}
