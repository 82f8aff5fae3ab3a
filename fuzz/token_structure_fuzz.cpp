// Structured tokens: fuzzed header and claims texts, correctly encoded and signed, so the checks
// after the signature (JSON, algorithm, time claims, user) are reached every time.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base64url/base64url.h"
#include "platform/crypto/hmac.h"
#include "verification/validate_token.h"

namespace base64url = platform::base64url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const verification::signing_key key = verification::make_signing_key("fuzz key").value;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte splits the rest into header and claims; with no header given, a valid one.
  std::string_view header = R"({"alg":"HS256"})", claims = input;
  if (!input.empty()) {
    const std::size_t split =
        std::min<std::size_t>(static_cast<unsigned char>(input[0]), input.size() - 1);
    if (split > 0) header = input.substr(1, split);
    claims = input.substr(1 + split);
  }
  const std::string signing_input = base64url::encode(header) + "." + base64url::encode(claims);
  unsigned char mac[platform::crypto::max_mac_bytes];
  const std::size_t n = platform::crypto::compute_hmac(key.sha256, signing_input, mac);
  const std::string token =
      signing_input + "." + base64url::encode(std::string_view(reinterpret_cast<char*>(mac), n));
  auto [user, error] = verification::validate_token(token, key, 1700000000);
  if (error && error->text.empty()) std::abort();
  return 0;
}
