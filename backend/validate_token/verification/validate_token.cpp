/*
 * Checks a token against a prepared key and returns its "user" claim as text. The one-argument
 * form supplies the key stored by set_key and the current time; parse_and_verify then calls back
 * into validate_signature for the key, and the claim is read only once it succeeds. The stored key
 * has no lock, so set_key must finish before other threads validate.
 */
#include "verification/validate_token.h"

#include <chrono>

#include "platform/json/json_reader.h"

namespace verification {
namespace {

signing_key process_key;

key_value lookup_signing_key(const parsed_token& token, const void* context) {
  return validate_signature(token, *static_cast<const signing_key*>(context));
}

std::int64_t wall_clock_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A failure for one hash discards the keys already prepared: callers get all three or an error.
platform::result<signing_key> make_signing_key(std::string_view bytes) {
  using platform::crypto::hash;
  signing_key key;
  for (auto [h, slot] : {std::pair{hash::sha256, &key.sha256}, std::pair{hash::sha384, &key.sha384},
                         std::pair{hash::sha512, &key.sha512}}) {
    auto [prepared, error] = platform::crypto::make_hmac_key(h, bytes);
    if (error) return {.error = std::move(error)};
    *slot = std::move(prepared);
  }
  return {.value = std::move(key)};
}

void set_key(signing_key key) { process_key = std::move(key); }

// Compares no signature itself: an HS256 token gets the key, an RS256 token a null one, which the
// verifier refuses.
key_value validate_signature(const parsed_token& token, const signing_key& key) {
  if (token.method != nullptr && token.method->kind == family::hmac) return {.bytes = &key};
  return {};
}

platform::result<std::string> validate_token(std::string_view token, const signing_key& key,
                                             std::int64_t now) {
  // Each thread reuses one record, so checking a token allocates nothing once warm.
  thread_local parsed_token parsed;
  if (auto error = parse_and_verify(token, lookup_signing_key, &key, now, parsed))
    return {.error = std::move(error)};
  if (!parsed.user.present) return {.error = platform::failure{"user field not found"}};
  if (parsed.user.kind != platform::json::kind::string)
    return {.error = platform::failure{"user field is not a string"}};
  // This view points into the thread's reused record, so the text is copied out before the next
  // call overwrites it.
  const std::string_view raw = platform::json::string_content(parsed.user.raw);
  if (platform::json::is_plain(raw)) return {.value = std::string(raw)};
  return {.value = platform::json::unescape(raw)};
}

platform::result<std::string> validate_token(std::string_view token) {
  return validate_token(token, process_key, wall_clock_seconds());
}

}  // namespace verification
