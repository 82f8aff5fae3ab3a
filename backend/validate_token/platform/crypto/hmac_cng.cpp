// HMAC through Windows' own crypto library (CNG, bcrypt.dll).

#include "platform/windows_api.h"
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <new>

#include "platform/crypto/hmac.h"
#include "platform/crypto/hmac_backend.h"

namespace platform::crypto {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

const wchar_t* algorithm_name(hash h) {
  switch (h) {
    case hash::sha256:
      return BCRYPT_SHA256_ALGORITHM;
    case hash::sha384:
      return BCRYPT_SHA384_ALGORITHM;
    case hash::sha512:
      return BCRYPT_SHA512_ALGORITHM;
  }
  return BCRYPT_SHA256_ALGORITHM;
}

// Room for a duplicated hash object on the stack, so a MAC costs no heap allocation. CNG
// reports a few hundred bytes for these algorithms; a larger report falls back to letting CNG
// allocate the object itself.
constexpr std::size_t stack_object_bytes = 1024;

}  // namespace

// The provider and a hash object already keyed with the secret. Each MAC starts from a
// duplicate of that object, so the key schedule is done once and the template is only ever
// read: any number of threads can duplicate it at once without a lock. (Under Wine a duplicate
// measured about 30% cheaper per MAC than one reusable hash object, BCRYPT_HASH_REUSABLE_FLAG.)
struct hmac_state {
  BCRYPT_ALG_HANDLE provider = nullptr;
  BCRYPT_HASH_HANDLE keyed = nullptr;
  DWORD object_bytes = 0;

  hmac_state() = default;
  hmac_state(const hmac_state&) = delete;
  hmac_state& operator=(const hmac_state&) = delete;
  ~hmac_state() {
    if (keyed) BCryptDestroyHash(keyed);
    if (provider) BCryptCloseAlgorithmProvider(provider, 0);
  }
};

result<hmac_key> prepare_hmac_key(hash h, std::string_view key) {
  auto state = std::make_shared<hmac_state>();

  if (!succeeded(BCryptOpenAlgorithmProvider(&state->provider, algorithm_name(h), nullptr,
                                             BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
    state->provider = nullptr;
    return {.error = fail("hmac: the hash algorithm is not available")};
  }

  DWORD mac_length = 0;
  ULONG written = 0;
  if (!succeeded(BCryptGetProperty(state->provider, BCRYPT_HASH_LENGTH,
                                   reinterpret_cast<PUCHAR>(&mac_length), sizeof mac_length,
                                   &written, 0)) ||
      mac_length != mac_bytes(h) ||
      !succeeded(BCryptGetProperty(state->provider, BCRYPT_OBJECT_LENGTH,
                                   reinterpret_cast<PUCHAR>(&state->object_bytes),
                                   sizeof state->object_bytes, &written, 0))) {
    return {.error = fail("hmac: the hash algorithm reports unexpected sizes")};
  }
  if (key.size() > ULONG_MAX) return {.error = fail("hmac: the key is too long")};

  // An empty key is padded to a block of zero bytes, exactly as a key of one zero byte is, so
  // both give the same MAC; passing the one byte keeps CNG from ever being handed an empty
  // (possibly null) secret, a case its documentation leaves open.
  static constexpr unsigned char zero_key[1] = {0};
  const auto* secret = key.empty() ? zero_key : reinterpret_cast<const unsigned char*>(key.data());
  const ULONG secret_bytes = key.empty() ? 1 : static_cast<ULONG>(key.size());

  // The object buffer is left to CNG: the template lives as long as the key.
  if (!succeeded(BCryptCreateHash(state->provider, &state->keyed, nullptr, 0,
                                  const_cast<PUCHAR>(secret), secret_bytes, 0))) {
    state->keyed = nullptr;
    return {.error = fail("hmac: the key could not be prepared")};
  }
  return {.value = hmac_key{.algorithm = h, .state = std::move(state)}, .error = {}};
}

std::size_t compute_hmac(const hmac_key& key, std::string_view message,
                         std::span<unsigned char, max_mac_bytes> out) {
  const hmac_state* state = key.state.get();
  if (!state || !state->keyed) return 0;

  alignas(16) std::array<unsigned char, stack_object_bytes> object;
  const bool on_stack = state->object_bytes <= object.size();
  BCRYPT_HASH_HANDLE hash_handle = nullptr;
  if (!succeeded(BCryptDuplicateHash(state->keyed, &hash_handle, on_stack ? object.data() : nullptr,
                                     on_stack ? state->object_bytes : 0, 0))) {
    return 0;
  }

  bool ok = true;
  // CNG takes lengths as ULONG (32 bits on Windows): feed longer messages in pieces.
  for (std::size_t offset = 0; ok && offset < message.size();) {
    const auto piece =
        static_cast<ULONG>(std::min<std::size_t>(message.size() - offset, std::size_t{ULONG_MAX}));
    ok = succeeded(BCryptHashData(
        hash_handle, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data() + offset)), piece,
        0));
    offset += piece;
  }
  const auto length = mac_bytes(key.algorithm);
  ok = ok && succeeded(BCryptFinishHash(hash_handle, out.data(), static_cast<ULONG>(length), 0));
  BCryptDestroyHash(hash_handle);
  // The object held the keyed inner and outer states, which sign as well as the key does.
  if (on_stack) SecureZeroMemory(object.data(), state->object_bytes);
  return ok ? length : 0;
}

bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  // Lengths are public (a MAC's length follows from its algorithm); only the contents are not.
  if (a.size() != b.size()) return false;
#if defined(__GNUC__)
  unsigned char difference = 0;
#else
  volatile unsigned char difference = 0;
#endif
  // The running value is hidden from the optimiser, so it cannot stop at the first difference.
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
#if defined(__GNUC__)
    __asm__ volatile("" : "+r"(difference));
#endif
  }
  return difference == 0;
}

}  // namespace platform::crypto
