#include "verification/token_checker.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "platform/base64url/base64url.h"
#include "platform/text/ascii.h"

namespace verification {
namespace {

namespace json = platform::json;
using platform::fail;
using platform::failure;
using platform::status;
using platform::crypto::hash;

// Texts of refused tokens, as clients see them.
constexpr std::string_view invalid_segments = "token contains an invalid number of segments";
constexpr std::string_view bearer_prefix = "tokenstring should not contain 'bearer '";
constexpr std::string_view alg_unspecified = "signing method (alg) is unspecified.";
constexpr std::string_view alg_unavailable = "signing method (alg) is unavailable.";
constexpr std::string_view signature_invalid = "signature is invalid";
constexpr std::string_view key_invalid_type = "key is of invalid type";
constexpr std::string_view key_invalid = "key is invalid";
constexpr std::string_view none_refused = "'none' signature type is not allowed";
constexpr std::string_view expired = "Token is expired";
constexpr std::string_view used_before_issued = "Token used before issued";
constexpr std::string_view not_valid_yet = "Token is not valid yet";

constexpr std::array<algorithm, 14> algorithms{{
    {"HS256", family::hmac, hash::sha256},
    {"HS384", family::hmac, hash::sha384},
    {"HS512", family::hmac, hash::sha512},
    {"RS256", family::rsa, hash::sha256},
    {"RS384", family::rsa, hash::sha384},
    {"RS512", family::rsa, hash::sha512},
    {"PS256", family::rsa_pss, hash::sha256},
    {"PS384", family::rsa_pss, hash::sha384},
    {"PS512", family::rsa_pss, hash::sha512},
    {"ES256", family::ecdsa, hash::sha256},
    {"ES384", family::ecdsa, hash::sha384},
    {"ES512", family::ecdsa, hash::sha512},
    {"EdDSA", family::ed25519, hash::sha256},
    {"none", family::none, hash::sha256},
}};

// Collects the last occurrence of each wanted member of a header or claims object.
struct wanted_members {
  std::string_view names[4];
  json_value* slots[4];
  // The slots given come first; counted here, so that no count written by hand can run past
  // the arrays.
  int count = static_cast<int>(
      std::ranges::count_if(slots, [](const json_value* s) { return s != nullptr; }));
};

void collect(void* context, const json::member& m) {
  auto* wanted = static_cast<wanted_members*>(context);
  std::string storage;
  const std::string_view name = json::decoded(m.name, storage);
  for (int i = 0; i < wanted->count; ++i) {
    if (name == wanted->names[i]) {
      *wanted->slots[i] = json_value{.present = true, .kind = m.value_kind, .raw = m.value};
      return;
    }
  }
}

// Reads a decoded header or claims document as a map of member names to values: the top level
// must be an object (or null, which reads as empty), and no number in it may overflow a double.
status read_map(std::string_view text, json::mode m, std::string_view target,
                wanted_members& wanted) {
  json::read_options options{.members = {.on_member = collect, .context = &wanted},
                             .check_number_range = true};
  auto [doc, error] = json::read(text, m, options);
  if (error) return error;
  if (doc.top_kind != json::kind::object && doc.top_kind != json::kind::null)
    return failure{json::kind_mismatch(json::kind_name(doc.top_kind), target, "object")};
  if (!doc.out_of_range.empty()) return json::to_double(doc.out_of_range, target).error;
  return std::nullopt;
}

// A time claim passes when missing, when its number truncates to 0, or when `holds` says so.
template <class Test>
bool time_claim_passes(const json_value& claim, Test holds) {
  if (!claim.present) return true;
  if (claim.kind != json::kind::number) return false;
  auto [value, error] = json::to_double(claim.raw, "claims");
  if (error) return false;
  const std::int64_t seconds = whole_seconds(value);
  return seconds == 0 || holds(seconds);
}

const platform::crypto::hmac_key& key_for(const signing_key& key, hash h) {
  switch (h) {
    case hash::sha256:
      return key.sha256;
    case hash::sha384:
      return key.sha384;
    case hash::sha512:
      return key.sha512;
  }
  return key.sha256;
}

// The verifier of each algorithm family, with the key value the lookup supplied.
status verify_signature(parsed_token& token, const key_value& key) {
  const algorithm& method = *token.method;
  if (method.kind == family::none) return fail(none_refused);
  if (method.kind == family::ed25519) return fail(key_invalid_type);
  if (method.kind == family::hmac && key.bytes == nullptr) return fail(key_invalid_type);
  if (auto error = platform::base64url::decode(token.signature, token.scratch)) return error;
  switch (method.kind) {
    case family::hmac: {
      const std::string_view signing_input(
          token.raw.data(), token.header_segment.size() + 1 + token.claims_segment.size());
      const std::span<const unsigned char> tag(
          reinterpret_cast<const unsigned char*>(token.scratch.data()), token.scratch.size());
      if (!platform::crypto::verify_hmac(key_for(*key.bytes, method.hash), signing_input, tag))
        return fail(signature_invalid);
      return std::nullopt;
    }
    case family::rsa_pss:
      return fail(key_invalid);
    case family::rsa:
    case family::ecdsa:
    case family::ed25519:
    case family::none:
      return fail(key_invalid_type);  // RSA and ECDSA take public keys only
  }
  return fail(key_invalid_type);
}

// Most tokens carry one of a few standard headers. Their segments read to known outcomes (the
// base64url decodes, the JSON is an object, "alg" names an HMAC algorithm), so a segment equal
// to one of them skips decoding and reading it again.
struct known_header {
  std::string segment;
  const algorithm* method;
};

const std::vector<known_header>& known_headers() {
  static const std::vector<known_header> table = [] {
    std::vector<known_header> t;
    for (std::string_view alg : {"HS256", "HS384", "HS512"}) {
      const std::string a(alg);
      for (const std::string& header :
           {R"({"alg":")" + a + R"(","typ":"JWT"})", R"({"typ":"JWT","alg":")" + a + R"("})",
            R"({"alg":")" + a + R"("})"})
        t.push_back({platform::base64url::encode(header), find_algorithm(alg)});
    }
    return t;
  }();
  return table;
}

const algorithm* known_header_method(std::string_view segment) {
  for (const known_header& h : known_headers())
    if (h.segment == segment) return h.method;
  return nullptr;
}

}  // namespace

const algorithm* find_algorithm(std::string_view name) {
  for (const algorithm& a : algorithms)
    if (a.name == name) return &a;
  return nullptr;
}

std::int64_t whole_seconds(double value) {
  constexpr double two_to_63 = 9223372036854775808.0;
  if (value >= two_to_63) return std::numeric_limits<std::int64_t>::max();
  if (value < -two_to_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);  // truncates toward zero
}

status parse_and_verify(std::string_view text, key_lookup lookup, const void* context,
                        std::int64_t now, parsed_token& token) {
  token.raw = text;
  token.method = nullptr;
  token.alg = token.exp = token.iat = token.nbf = token.user = {};

  // 1. Three segments.
  const std::size_t first = text.find('.');
  const std::size_t second = first == text.npos ? text.npos : text.find('.', first + 1);
  if (second == text.npos || text.find('.', second + 1) != text.npos) return fail(invalid_segments);
  token.header_segment = text.substr(0, first);
  token.claims_segment = text.substr(first + 1, second - first - 1);
  token.signature = text.substr(second + 1);

  // 2. and 3. The header: base64url, then exactly one JSON value.
  const algorithm* known_method = known_header_method(token.header_segment);
  if (known_method == nullptr) {
    if (auto error = platform::base64url::decode(token.header_segment, token.header_json)) {
      if (platform::text::starts_with_no_case(text, "bearer ")) return fail(bearer_prefix);
      return error;
    }
    wanted_members header{.names = {"alg"}, .slots = {&token.alg}};
    if (auto error = read_map(token.header_json, json::mode::exactly_one, "header", header))
      return error;
  }

  // 4. and 5. The claims: base64url, then the first JSON value; the rest is ignored.
  if (auto error = platform::base64url::decode(token.claims_segment, token.claims_json))
    return error;
  wanted_members claims{.names = {"exp", "iat", "nbf", "user"},
                        .slots = {&token.exp, &token.iat, &token.nbf, &token.user}};
  if (auto error = read_map(token.claims_json, json::mode::first_value, "claims", claims))
    return error;

  // 6. and 7. The algorithm.
  token.method = known_method;
  if (token.method == nullptr) {
    if (!token.alg.present || token.alg.kind != json::kind::string) return fail(alg_unspecified);
    std::string storage;
    token.method = find_algorithm(json::decoded(json::string_content(token.alg.raw), storage));
    if (token.method == nullptr) return fail(alg_unavailable);
  }

  // 8. The key.
  const key_value key = lookup(token, context);

  // 9. Time claims: all three are checked and the last failure is the one kept.
  status error;
  if (!time_claim_passes(token.exp, [&](std::int64_t exp) { return now <= exp; }))
    error = fail(expired);
  if (!time_claim_passes(token.iat, [&](std::int64_t iat) { return iat <= now; }))
    error = fail(used_before_issued);
  if (!time_claim_passes(token.nbf, [&](std::int64_t nbf) { return nbf <= now; }))
    error = fail(not_valid_yet);

  // 10. The signature; its failure wins over the time claims'.
  if (auto signature_error = verify_signature(token, key)) return signature_error;

  // 11.
  if (error) return error;
  return std::nullopt;
}

}  // namespace verification
