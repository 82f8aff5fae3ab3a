#pragma once
// Whether a token is good and, if it is, whose it is.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "verification/token_checker.h"

namespace verification {

// Prepares the signing key (any bytes, empty included) for the three HMAC hashes.
platform::result<signing_key> make_signing_key(std::string_view bytes);

// The process-wide signing key. Start-up sets it once, before the listener starts; afterwards
// it is only read, so handlers read it without a lock.
void set_key(signing_key key);

// The key policy: the HMAC algorithms get the signing key; every other algorithm gets none,
// and its verifier refuses the token. Never fails.
key_value validate_signature(const parsed_token& token, const signing_key& key);

// Checks `token` against `key` at `now` (whole seconds since the Unix epoch) and returns the
// text of its "user" claim, or the failure: one of the checker's texts, "user field not found",
// or "user field is not a string".
platform::result<std::string> validate_token(std::string_view token, const signing_key& key,
                                             std::int64_t now);

// The same with the process-wide key and the wall clock.
platform::result<std::string> validate_token(std::string_view token);

}  // namespace verification
