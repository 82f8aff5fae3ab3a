// HMAC on OpenSSL libcrypto's SHA-2. The key is absorbed once: the hash states after the inner
// and outer padded key blocks are kept, and each message starts from copies of them, so a MAC
// costs the message's blocks plus one outer block and nothing else. The low-level SHA-2
// functions are used for that: they keep their state in plain structs that copy for free,
// where the EVP interfaces allocate per copy (measured here: 195 ns against 275 ns for an
// HMAC-SHA256 of 137 bytes).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <new>

#include "platform/crypto/hmac.h"
#include "platform/crypto/hmac_backend.h"
#include "platform/process/secret_memory.h"

namespace platform::crypto {

struct hmac_state {
  hash algorithm = hash::sha256;
  SHA256_CTX inner256{}, outer256{};
  SHA512_CTX inner512{}, outer512{};  // SHA-384 and SHA-512
};

namespace {

constexpr std::size_t block_bytes(hash h) { return h == hash::sha256 ? 64 : 128; }

// The hash of `data` in one go, for keys longer than a block.
void digest(hash h, std::string_view data, unsigned char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  switch (h) {
    case hash::sha256:
      SHA256(bytes, data.size(), out);
      break;
    case hash::sha384:
      SHA384(bytes, data.size(), out);
      break;
    case hash::sha512:
      SHA512(bytes, data.size(), out);
      break;
  }
}

// Starts `inner` and `outer` with the key padded to a block and XORed with the HMAC pads.
template <class Context, class Init, class Update>
void absorb_pads(const unsigned char* key_block, std::size_t block, Context& inner, Context& outer,
                 Init init, Update update) {
  unsigned char pad[128];
  for (std::size_t i = 0; i < block; ++i) pad[i] = key_block[i] ^ 0x36;
  init(&inner);
  update(&inner, pad, block);
  for (std::size_t i = 0; i < block; ++i) pad[i] = key_block[i] ^ 0x5c;
  init(&outer);
  update(&outer, pad, block);
  OPENSSL_cleanse(pad, sizeof pad);
}

}  // namespace

result<hmac_key> prepare_hmac_key(hash h, std::string_view key) {
  // The states sign as well as the key does and live as long as it is used: pages of their
  // own that core dumps leave out, wiped when the last copy of the key goes.
  auto state = std::allocate_shared<hmac_state>(process::secret_page_allocator<hmac_state>{});
  state->algorithm = h;
  unsigned char key_block[128] = {};
  const std::size_t block = block_bytes(h);
  if (key.size() > block)
    digest(h, key, key_block);
  else if (!key.empty())  // an empty key may have no bytes to point at: data() can be null
    std::memcpy(key_block, key.data(), key.size());
  switch (h) {
    case hash::sha256:
      absorb_pads(key_block, block, state->inner256, state->outer256, SHA256_Init, SHA256_Update);
      break;
    case hash::sha384:
      absorb_pads(key_block, block, state->inner512, state->outer512, SHA384_Init, SHA384_Update);
      break;
    case hash::sha512:
      absorb_pads(key_block, block, state->inner512, state->outer512, SHA512_Init, SHA512_Update);
      break;
  }
  OPENSSL_cleanse(key_block, sizeof key_block);
  return {.value = hmac_key{.algorithm = h, .state = std::move(state)}};
}

std::size_t compute_hmac(const hmac_key& key, std::string_view message,
                         std::span<unsigned char, max_mac_bytes> out) {
  if (!key.state || key.state->algorithm != key.algorithm) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  const hmac_state& s = *key.state;
  unsigned char inner_digest[max_mac_bytes];
  if (key.algorithm == hash::sha256) {
    SHA256_CTX c = s.inner256;
    SHA256_Update(&c, bytes, message.size());
    SHA256_Final(inner_digest, &c);
    c = s.outer256;
    SHA256_Update(&c, inner_digest, 32);
    SHA256_Final(out.data(), &c);
    return 32;
  }
  // SHA-384 shares SHA-512's state and update; only its final length differs.
  const std::size_t length = mac_bytes(key.algorithm);
  const auto final = key.algorithm == hash::sha384 ? SHA384_Final : SHA512_Final;
  SHA512_CTX c = s.inner512;
  SHA512_Update(&c, bytes, message.size());
  final(inner_digest, &c);
  c = s.outer512;
  SHA512_Update(&c, inner_digest, length);
  final(out.data(), &c);
  return length;
}

bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::crypto
