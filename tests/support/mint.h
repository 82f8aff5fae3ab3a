#pragma once
// Minting tokens in tests: a compact token over the given header and claims texts, signed with
// HMAC under `key`.

#include <string>
#include <string_view>

#include "platform/base64url/base64url.h"
#include "platform/crypto/hmac.h"

namespace test_support {

inline std::string mint(std::string_view header, std::string_view claims, std::string_view key,
                        platform::crypto::hash h = platform::crypto::hash::sha256) {
  namespace base64url = platform::base64url;
  const std::string input = base64url::encode(header) + "." + base64url::encode(claims);
  auto [mac_key, error] = platform::crypto::make_hmac_key(h, key);
  unsigned char mac[platform::crypto::max_mac_bytes];
  const std::size_t n = platform::crypto::compute_hmac(mac_key, input, mac);
  return input + "." + base64url::encode(std::string_view(reinterpret_cast<char*>(mac), n));
}

}  // namespace test_support
