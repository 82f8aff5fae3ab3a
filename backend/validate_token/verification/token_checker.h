#pragma once
// The token checker: splits and decodes a compact JSON Web Token, finds its algorithm, asks a
// key-lookup callback for the key, checks the time claims and verifies the signature. Every
// failure text a refused token produces is fixed here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/hmac.h"
#include "platform/json/json_reader.h"
#include "platform/result.h"

namespace verification {

// The family of a signing algorithm, which decides how its signature is verified: only the
// HMAC family's can be (the service holds a shared secret, no public key); the others are
// refused, each with its own text, and "none" always.
enum class family { hmac, rsa, rsa_pss, ecdsa, ed25519, none };

// A signing algorithm the checker knows by its "alg" name.
struct algorithm {
  std::string_view name;
  family kind;
  platform::crypto::hash hash;  // meaningful for the HMAC family only
};

// The algorithm named exactly `name` (case-sensitive) among the fourteen the checker knows,
// or null.
const algorithm* find_algorithm(std::string_view name);

// The signing key prepared for each HMAC hash. The raw bytes are not kept.
struct signing_key {
  platform::crypto::hmac_key sha256, sha384, sha512;
};

// What the key lookup hands the checker: the signing key, or none. Only the HMAC verifier takes
// a key; the others refuse whatever they are given.
struct key_value {
  const signing_key* bytes = nullptr;
};

// A raw JSON value of a claim or header member: absent when `present` is false.
struct json_value {
  bool present = false;
  platform::json::kind kind = platform::json::kind::null;
  std::string_view raw;  // points into the token's decoded segments
};

// One token as the checker sees it. Its buffers are reused when the same record is passed
// again, so a thread can check token after token without allocating.
struct parsed_token {
  std::string_view raw;  // the token text
  std::string_view header_segment, claims_segment, signature;
  const algorithm* method = nullptr;
  json_value alg;                        // header "alg"
  json_value exp, iat, nbf, user;        // claims
  std::string header_json, claims_json;  // decoded segments
  std::string scratch;                   // decoded signature
};

// Looks up the key for a token after it has been split, decoded and its algorithm found.
using key_lookup = key_value (*)(const parsed_token& token, const void* context);

// Parses and verifies `text` into `token` with `lookup`, `now` being whole seconds since the
// Unix epoch. Returns the failure, or none when the token is valid. The checks run in a fixed
// order: segments, header, claims, algorithm, key, time claims, signature; a signature failure
// replaces a time-claim failure, and the last failing time claim wins over earlier ones.
platform::status parse_and_verify(std::string_view text, key_lookup lookup, const void* context,
                                  std::int64_t now, parsed_token& token);

// The whole seconds of a time claim's number: truncated toward zero, saturating at the limits
// of a signed 64-bit count.
std::int64_t whole_seconds(double value);

}  // namespace verification
