#pragma once
// HMAC (RFC 2104) with SHA-256, SHA-384 and SHA-512 behind a small interface of our own, so
// each platform can put its own crypto library behind it (OpenSSL libcrypto here).

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/result.h"

namespace platform::crypto {

enum class hash { sha256, sha384, sha512 };

inline constexpr std::size_t max_mac_bytes = 64;

// Bytes of the MAC for `h`: 32, 48 or 64.
constexpr std::size_t mac_bytes(hash h) {
  return h == hash::sha256 ? 32 : h == hash::sha384 ? 48 : 64;
}

// The keyed state of one key and hash, prepared once; defined by each platform's source.
struct hmac_state;

// A prepared key. Copies share the same immutable state, and any number of threads may use it
// at once.
struct hmac_key {
  hash algorithm = hash::sha256;
  std::shared_ptr<const hmac_state> state;
};

// Prepares the keyed state of `key` (any length, zero included) for `h`. Fails only when the
// crypto library does.
result<hmac_key> make_hmac_key(hash h, std::string_view key);

// Writes the full-length MAC of `message` under `key` to `out` and returns its length
// (mac_bytes(key.algorithm)); returns 0 when the crypto library fails or `key` is empty.
std::size_t compute_hmac(const hmac_key& key, std::string_view message,
                         std::span<unsigned char, max_mac_bytes> out);

// True when `tag` is the full-length MAC of `message` under `key`. Tags of another length are
// refused; equal lengths are compared in constant time over the whole tag.
bool verify_hmac(const hmac_key& key, std::string_view message, std::span<const unsigned char> tag);

// Compares two byte strings of equal length in time that does not depend on their contents.
bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b);

}  // namespace platform::crypto
