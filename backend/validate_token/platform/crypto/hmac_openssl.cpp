// HMAC on OpenSSL libcrypto. The key is absorbed once into a prepared MAC context; each thread
// keeps its own copy of it and re-initialises that copy per message, which reuses the keyed
// inner and outer states instead of hashing the key again (and is cheaper than duplicating).

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cstdint>

#include "platform/crypto/hmac.h"

namespace platform::crypto {

struct hmac_state {
  EVP_MAC_CTX* prepared = nullptr;
  std::uint64_t id = 0;  // tells the per-thread copies of different keys apart

  hmac_state() = default;
  hmac_state(const hmac_state&) = delete;
  hmac_state& operator=(const hmac_state&) = delete;
  ~hmac_state() { EVP_MAC_CTX_free(prepared); }
};

namespace {

const char* digest_name(hash h) {
  switch (h) {
    case hash::sha256:
      return "SHA256";
    case hash::sha384:
      return "SHA384";
    case hash::sha512:
      return "SHA512";
  }
  return "SHA256";
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

std::atomic<std::uint64_t> next_id{1};

// This thread's working copy of one prepared key per hash.
struct thread_context {
  std::uint64_t id = 0;
  EVP_MAC_CTX* ctx = nullptr;

  thread_context() = default;
  thread_context(const thread_context&) = delete;
  thread_context& operator=(const thread_context&) = delete;
  ~thread_context() { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC_CTX* context_for(const hmac_key& key) {
  thread_local thread_context contexts[3];
  thread_context& slot = contexts[static_cast<int>(key.algorithm)];
  if (slot.id != key.state->id) {
    EVP_MAC_CTX_free(slot.ctx);
    slot.ctx = EVP_MAC_CTX_dup(key.state->prepared);
    slot.id = slot.ctx ? key.state->id : 0;
  }
  return slot.ctx;
}

}  // namespace

result<hmac_key> make_hmac_key(hash h, std::string_view key) {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) return {.error = failure{"HMAC is not available"}};
  auto state = std::make_shared<hmac_state>();
  state->prepared = EVP_MAC_CTX_new(mac);
  if (state->prepared == nullptr) return {.error = failure{"cannot create an HMAC context"}};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(h)), 0),
      OSSL_PARAM_construct_end()};
  // A null key pointer would mean "keep the current key", so an empty key needs a real address.
  static const unsigned char no_bytes[1] = {0};
  const auto* bytes = key.empty() ? no_bytes : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(state->prepared, bytes, key.size(), params) != 1)
    return {.error = failure{"cannot prepare the HMAC key"}};
  state->id = next_id.fetch_add(1, std::memory_order_relaxed);
  return {.value = hmac_key{.algorithm = h, .state = std::move(state)}};
}

std::size_t compute_hmac(const hmac_key& key, std::string_view message,
                         std::span<unsigned char, max_mac_bytes> out) {
  if (!key.state) return 0;
  EVP_MAC_CTX* ctx = context_for(key);
  if (ctx == nullptr) return 0;
  std::size_t length = 0;
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1 ||
      EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1)
    return 0;
  return length;
}

bool verify_hmac(const hmac_key& key, std::string_view message,
                 std::span<const unsigned char> tag) {
  if (tag.size() != mac_bytes(key.algorithm)) return false;
  unsigned char mac[max_mac_bytes];
  const std::size_t length = compute_hmac(key, message, mac);
  if (length != tag.size()) return false;
  return equal_constant_time(std::span<const unsigned char>(mac, length), tag);
}

bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::crypto
