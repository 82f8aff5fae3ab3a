// The part of hmac.h that is the same whichever crypto library computes the MACs.
#include "platform/crypto/hmac.h"

#include <array>
#include <new>

#include "platform/crypto/hmac_backend.h"

namespace platform::crypto {

result<hmac_key> make_hmac_key(hash h, std::string_view key) {
  try {
    return prepare_hmac_key(h, key);
  } catch (const std::bad_alloc&) {
    return {.error = fail("hmac: out of memory")};
  }
}

bool verify_hmac(const hmac_key& key, std::string_view message,
                 std::span<const unsigned char> tag) {
  if (tag.size() != mac_bytes(key.algorithm)) return false;
  std::array<unsigned char, max_mac_bytes> mac;
  const std::size_t length = compute_hmac(key, message, mac);
  if (length != tag.size()) return false;
  return equal_constant_time(std::span<const unsigned char>(mac.data(), length), tag);
}

}  // namespace platform::crypto
