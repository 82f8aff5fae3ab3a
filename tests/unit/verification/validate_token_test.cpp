/*
 * Pins down how tokens are accepted or refused: the exact failure text and, where several things
 * are wrong at once, which of them is reported. Several tests are tables of rows, each with a
 * token and its expected outcome; check runs the rows against one prepared key, and outcome_of
 * turns each result into a single string to compare. The time is a constant handed to the
 * validator, so results do not depend on the day. One test calls parse_and_verify directly with
 * its own key lookup, and the last two read their tokens from corpus files.
 */
#include "verification/validate_token.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/base64url/base64url.h"
#include "platform/json/json_reader.h"
#include "support/corpus.h"
#include "support/mint.h"

namespace {

using platform::crypto::hash;
namespace base64url = platform::base64url;

// Time claims in a JWT are seconds since 1970, and this value takes the place of the clock, so now
// - 1 is a second ago whenever the tests run.
constexpr std::int64_t now = 1700000000;
const std::string signing_key_bytes = "dev key of the tests";

// A failure here is recorded but does not stop the calling test: the ASSERT macros return without
// a value, so they cannot be used in a function that returns a key.
verification::signing_key prepare(std::string_view bytes) {
  auto [key, error] = verification::make_signing_key(bytes);
  EXPECT_FALSE(error);
  return key;
}

// The hash is chosen apart from the header, so a row can name one algorithm and sign with another.
// Header and claims are taken as raw text and need not be valid JSON, which the malformed rows
// rely on.
std::string mint(std::string_view header, std::string_view claims, hash h = hash::sha256,
                 std::string_view key = signing_key_bytes) {
  return test_support::mint(header, claims, key, h);
}

std::string hs256(std::string_view claims) {
  return mint(R"({"alg":"HS256","typ":"JWT"})", claims);
}

// Adds members after the user: "exp":0 becomes {"user":"alice","exp":0}. The argument must hold at
// least one whole member and no outer braces, because a comma already stands before it.
std::string with_claims(std::string_view more) {
  return hs256(std::string(R"({"user":"alice",)") + std::string(more) + "}");
}

std::string num(std::int64_t v) { return std::to_string(v); }

struct token_case {
  std::string name;
  std::string token;
  std::string outcome;  // "user:<name>" when accepted, else the failure text
};

// The "user:" mark keeps an accepted name apart from a failure text: a user named EOF would give
// "user:EOF", while empty claims give "EOF".
std::string outcome_of(std::string_view token, const verification::signing_key& key) {
  auto [user, error] = verification::validate_token(token, key, now);
  return error ? error->text : "user:" + user;
}

// A mismatch is recorded with the row's name and token and the loop goes on, so one failing row
// does not hide the others.
void check(const std::vector<token_case>& cases, const verification::signing_key& key) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.token);
    EXPECT_EQ(outcome_of(c.token, key), c.outcome);
  }
}

// A token is good up to and including the second in exp, and from the very second in iat and nbf.
// Fractions are cut off before comparing, so -0.5 becomes 0, and an exp of 0 sets no limit. An exp
// that is present but not a number counts as expired, even as text holding a future time. Values
// beyond 64 bits, such as 2^63 or 1e300, are held at the limit, so a far future stays in the
// future. The rows with two faults show the order: exp, then iat, then nbf.
TEST(validate_token, time_claims) {
  const auto key = prepare(signing_key_bytes);
  check(
      {
          {"exp a minute ahead", with_claims(R"("exp":)" + num(now + 60)), "user:alice"},
          {"exp now", with_claims(R"("exp":)" + num(now)), "user:alice"},
          {"exp a second ago", with_claims(R"("exp":)" + num(now - 1)), "Token is expired"},
          {"exp 0 counts as absent", with_claims(R"("exp":0)"), "user:alice"},
          {"exp now + 0.9 truncates", with_claims(R"("exp":)" + num(now) + ".9"), "user:alice"},
          {"exp as text", with_claims(R"("exp":")" + num(now + 60) + "\""), "Token is expired"},
          {"exp null", with_claims(R"("exp":null)"), "Token is expired"},
          {"exp true", with_claims(R"("exp":true)"), "Token is expired"},
          {"exp object", with_claims(R"("exp":{})"), "Token is expired"},
          {"exp far future saturates", with_claims(R"("exp":1e300)"), "user:alice"},
          {"exp far past", with_claims(R"("exp":-1e300)"), "Token is expired"},
          {"exp 2^63 saturates", with_claims(R"("exp":9223372036854775808)"), "user:alice"},
          {"iat a second ahead", with_claims(R"("iat":)" + num(now + 1)),
           "Token used before issued"},
          {"iat now", with_claims(R"("iat":)" + num(now)), "user:alice"},
          {"iat far future saturates", with_claims(R"("iat":1e300)"), "Token used before issued"},
          {"nbf a second ahead", with_claims(R"("nbf":)" + num(now + 1)), "Token is not valid yet"},
          {"nbf now", with_claims(R"("nbf":)" + num(now)), "user:alice"},
          {"nbf far future saturates", with_claims(R"("nbf":1e300)"), "Token is not valid yet"},
          {"nbf -0.5 truncates to 0", with_claims(R"("nbf":-0.5)"), "user:alice"},
          // All three are checked; the last failing one is reported.
          {"exp past and nbf future",
           with_claims(R"("exp":)" + num(now - 1) + R"(,"nbf":)" + num(now + 1)),
           "Token is not valid yet"},
          {"exp past and iat future",
           with_claims(R"("exp":)" + num(now - 1) + R"(,"iat":)" + num(now + 1)),
           "Token used before issued"},
          {"iat and nbf future",
           with_claims(R"("iat":)" + num(now + 1) + R"(,"nbf":)" + num(now + 1)),
           "Token is not valid yet"},
          // A member name is read as its text, escapes and all.
          {"exp named with an escape", with_claims(R"("\u0065xp":)" + num(now - 1)),
           "Token is expired"},
          {"duplicate exp, last wins",
           with_claims(R"("exp":)" + num(now - 1) + R"(,"exp":)" + num(now + 1)), "user:alice"},
      },
      key);
}

// The algorithm is taken from the header and compared letter for letter, after JSON escapes are
// resolved. A name that is text but unknown is "unavailable"; one that is missing, null or not
// text is "unspecified". HMAC signatures of all three sizes are checked with the same key, while
// the RS, PS, ES and EdDSA families are refused because that key is not of their kind. A bad
// signature is reported before any time claim is looked at.
TEST(validate_token, signatures_and_algorithms) {
  const auto key = prepare(signing_key_bytes);
  const std::string claims = R"({"user":"alice","exp":)" + num(now + 60) + "}";
  // Expired as well as wrongly signed or of another family, so the outcome shows which check comes
  // first.
  const std::string expired_claims = R"({"user":"alice","exp":)" + num(now - 1) + "}";
  // An HS256 signature is 32 bytes, which is 43 base64url characters, so a "!" added at the end is
  // input byte 43, counted from 0 within the segment. Cutting off 4 characters leaves 39, which
  // still decode, to 29 bytes, so that row fails in the comparison and not in the decoding.
  const std::string good = hs256(claims);
  const auto segment = [](std::string_view s) { return base64url::encode(s); };
  const std::string body = segment(claims);
  // A token of another family, its signature well-formed base64url.
  const auto other_family = [&](const std::string& alg) {
    // "c2ln" is base64url for "sig", so decoding succeeds and the outcome depends on the algorithm
    // and the key alone.
    return segment(R"({"alg":")" + alg + R"("})") + "." + body + ".c2ln";
  };
  // The rows with malformed signatures fix when decoding happens. ES256 reports the "=" at byte 3
  // of "c2l=", so its signature is decoded before the key is judged. EdDSA and none give their own
  // refusal for ".!!", so there the encoding error must not come first.
  check(
      {
          {"HS384", mint(R"({"alg":"HS384"})", claims, hash::sha384), "user:alice"},
          {"HS512", mint(R"({"alg":"HS512"})", claims, hash::sha512), "user:alice"},
          {"HS256 header, SHA-512 signature", mint(R"({"alg":"HS256"})", claims, hash::sha512),
           "signature is invalid"},
          {"another key", mint(R"({"alg":"HS256"})", claims, hash::sha256, "other"),
           "signature is invalid"},
          {"signature wins over time claims",
           mint(R"({"alg":"HS256"})", expired_claims, hash::sha256, "other"),
           "signature is invalid"},
          {"signature cut short", good.substr(0, good.size() - 4), "signature is invalid"},
          {"signature not base64url", good + "!", "illegal base64 data at input byte 43"},
          {"alg in other letter case", mint(R"({"alg":"hs256"})", claims),
           "signing method (alg) is unavailable."},
          {"alg unknown", mint(R"({"alg":"HS1024"})", claims),
           "signing method (alg) is unavailable."},
          {"alg empty", mint(R"({"alg":""})", claims), "signing method (alg) is unavailable."},
          {"alg a number", mint(R"({"alg":256})", claims), "signing method (alg) is unspecified."},
          {"alg missing", mint(R"({"typ":"JWT"})", claims), "signing method (alg) is unspecified."},
          {"alg null", mint(R"({"alg":null})", claims), "signing method (alg) is unspecified."},
          {"header null", mint("null", claims), "signing method (alg) is unspecified."},
          {"alg escaped", mint(R"({"alg":"HS\u0032\u00356"})", claims), "user:alice"},
          {"duplicate alg, last wins", mint(R"({"alg":"none","alg":"HS256"})", claims),
           "user:alice"},
          // Every member of each family, as a client may send any of them.
          {"RS256", other_family("RS256"), "key is of invalid type"},
          {"RS384", other_family("RS384"), "key is of invalid type"},
          {"RS512", other_family("RS512"), "key is of invalid type"},
          {"RS256 expired", segment(R"({"alg":"RS256"})") + "." + segment(expired_claims) + ".c2ln",
           "key is of invalid type"},
          {"PS256", other_family("PS256"), "key is invalid"},
          {"PS384", other_family("PS384"), "key is invalid"},
          {"PS512", other_family("PS512"), "key is invalid"},
          {"ES256", other_family("ES256"), "key is of invalid type"},
          {"ES384", other_family("ES384"), "key is of invalid type"},
          {"ES512", other_family("ES512"), "key is of invalid type"},
          {"ES256 bad signature", segment(R"({"alg":"ES256"})") + "." + body + ".c2l=",
           "illegal base64 data at input byte 3"},
          {"EdDSA bad signature", segment(R"({"alg":"EdDSA"})") + "." + body + ".!!",
           "key is of invalid type"},
          {"none", segment(R"({"alg":"none"})") + "." + body + ".",
           "'none' signature type is not allowed"},
          {"none with garbage", segment(R"({"alg":"none"})") + "." + body + ".!!",
           "'none' signature type is not allowed"},
      },
      key);
}

// Segments are counted first, then header and claims are decoded and parsed, and only then does
// the signature matter: rows ending in ".x" still report the fault in an earlier segment. Header
// and claims follow different rules. Text after the header's JSON value is an error, while text
// after the claims is ignored. An empty header gives "unexpected end of JSON input", empty claims
// give "EOF". A number too large for a double, such as 1e400, fails the claims even inside a
// member that nothing uses.
TEST(validate_token, form_of_the_token) {
  const auto key = prepare(signing_key_bytes);
  const std::string claims = R"({"user":"alice"})";
  const std::string good = hs256(claims);
  // Byte positions count from 0 within one segment. "Bearer:" has six valid characters, so the
  // colon is byte 6. The 16-byte header with a blank takes 22 characters, so the inserted padding
  // starts at byte 22. The 15-byte header takes exactly 20, so one more character is left over at
  // byte 20.
  check(
      {
          {"empty", "", "token contains an invalid number of segments"},
          {"one dot", "a.b", "token contains an invalid number of segments"},
          {"three dots", good + ".x", "token contains an invalid number of segments"},
          {"third and fourth dots together", good.substr(0, good.rfind('.')) + ".." + "x",
           "token contains an invalid number of segments"},
          {"many dots", std::string(100000, '.'), "token contains an invalid number of segments"},
          {"Bearer prefix", "Bearer " + good, "tokenstring should not contain 'bearer '"},
          {"BEARER prefix", "BEARER " + good, "tokenstring should not contain 'bearer '"},
          {"Bearer without blank", "Bearer:" + good, "illegal base64 data at input byte 6"},
          {"padded header", mint(R"({"alg":"HS256" })", claims).insert(22, "=="),
           "illegal base64 data at input byte 22"},
          {"header one character over", "eyJhbGciOiJIUzI1NiJ9x." + base64url::encode(claims) + ".x",
           "illegal base64 data at input byte 20"},
          {"claims not base64url", "eyJhbGciOiJIUzI1NiJ9.e!.x",
           "illegal base64 data at input byte 1"},
          {"header empty", mint("", claims), "unexpected end of JSON input"},
          {"header cut off", mint(R"({"alg":"HS256")", claims), "unexpected end of JSON input"},
          {"header with more after it", mint(R"({"alg":"HS256"} x)", claims),
           "invalid character 'x' after top-level value"},
          {"header not JSON", mint("alg", claims),
           "invalid character 'a' looking for beginning of value"},
          {"header an array", mint(R"(["HS256"])", claims),
           "cannot unmarshal array into header of type object"},
          {"claims empty", hs256(""), "EOF"},
          {"claims cut off", hs256(R"({"user":"alice")"), "unexpected EOF"},
          {"claims a number", hs256("42"), "cannot unmarshal number into claims of type object"},
          {"claims overflow a double", hs256(R"({"user":"alice","x":[1e400]})"),
           "cannot unmarshal number 1e400 into claims of type float64"},
          {"claims null", hs256("null"), "user field not found"},
          {"members named \"\"",
           mint(R"({"":1,"alg":"HS256","":2})", R"({"":1,"user":"bob","":2})"), "user:bob"},
          {"claims followed by text", hs256(R"({"user":"bob"} and more)"), "user:bob"},
      },
      key);
}

TEST(validate_token, user_claim) {
  const auto key = prepare(signing_key_bytes);
  check(
      {
          {"alice", hs256(R"({"user":"alice"})"), "user:alice"},
          {"empty", hs256(R"({"user":""})"), "user:"},
          {"escaped", hs256(R"({"user":"al\u0069ce \"A\""})"), "user:alice \"A\""},
          {"markup", hs256(R"({"user":"<b>x</b>"})"), "user:<b>x</b>"},
          {"duplicate, last wins", hs256(R"({"user":"a","user":"b"})"), "user:b"},
          {"missing", hs256(R"({"sub":"alice"})"), "user field not found"},
          {"capital U", hs256(R"({"User":"alice"})"), "user field not found"},
          {"named with an escape", hs256(R"({"\u0075ser":"alice"})"), "user:alice"},
          {"a number", hs256(R"({"user":42})"), "user field is not a string"},
          {"null", hs256(R"({"user":null})"), "user field is not a string"},
          {"an object", hs256(R"({"user":{"name":"alice"}})"), "user field is not a string"},
      },
      key);
}

// The standard headers take a shorter path; the same header written with one more blank takes
// the general one. Both must give the same outcome.
TEST(validate_token, standard_headers_read_as_any_other) {
  const auto key = prepare(signing_key_bytes);
  const std::vector<std::pair<std::string, hash>> algs = {
      {"HS256", hash::sha256}, {"HS384", hash::sha384}, {"HS512", hash::sha512}};
  // One set of claims for each way a token can end: accepted, expired, empty, not an object, and
  // without a user. A difference between the two paths could show in any of these.
  const std::vector<std::string> claims = {R"({"user":"alice"})", R"({"user":"alice","exp":1})", "",
                                           "[]", R"({"sub":"x"})"};
  for (const auto& [alg, h] : algs) {
    for (const std::string& header :
         {R"({"alg":")" + alg + R"(","typ":"JWT"})", R"({"typ":"JWT","alg":")" + alg + R"("})",
          R"({"alg":")" + alg + R"("})"}) {
      for (const std::string& c : claims) {
        // Signing with SHA-256 as well gives the HS384 and HS512 headers a signature of the wrong
        // size, so refusals are compared too.
        for (hash signed_with : {h, hash::sha256}) {
          SCOPED_TRACE(header + " " + c);
          // Turns {"alg":"HS256"} into { "alg":"HS256"}, the same JSON in other bytes. The
          // signature covers the encoded header, so the second token is minted afresh; reusing the
          // first signature would make it fail for that reason alone.
          EXPECT_EQ(outcome_of(mint(header, c, signed_with), key),
                    outcome_of(mint("{ " + header.substr(1), c, signed_with), key));
        }
      }
    }
  }
}

// A lookup may give a token no key: an HMAC token is refused then, as the other families are.
TEST(validate_token, a_lookup_without_a_key) {
  // Ignores the token and the context pointer and returns a value-initialized key_value, which
  // stands for no key.
  const auto no_key = [](const verification::parsed_token&, const void*) {
    return verification::key_value{};
  };
  verification::parsed_token token;
  const auto error =
      verification::parse_and_verify(hs256(R"({"user":"alice"})"), no_key, nullptr, now, token);
  // Stops the test if the token was accepted, as there would be no error to read the text from.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "key is of invalid type");
}

// An empty key is allowed and still verifies what was signed with it. A line break at the end of a
// key is part of it: "abc\n" must not verify a token signed with "abc", so keys must not be
// trimmed on the way in.
TEST(validate_token, the_key_is_used_byte_for_byte) {
  const std::string claims = R"({"user":"alice"})";
  check({{"empty key", mint(R"({"alg":"HS256"})", claims, hash::sha256, ""), "user:alice"}},
        prepare(""));
  const auto with_line_break = prepare("abc\n");
  check(
      {{"signed without the line break", mint(R"({"alg":"HS256"})", claims, hash::sha256, "abc"),
        "signature is invalid"},
       {"signed with it", mint(R"({"alg":"HS256"})", claims, hash::sha256, "abc\n"), "user:alice"}},
      with_line_break);
}

TEST(validate_token, rfc_tokens_with_published_keys) {
  const std::string text =
      test_support::read_file(test_support::corpora() / "jose-known-keys" / "CASES.json");
  // One chunk of text per case: each names its key in hex, or as a JWK "k" value.
  std::vector<std::string> chunks;
  // Each chunk runs from one "id" to just before the next, and the last one to the end of the
  // text. Searching from at + 1 keeps the loop from finding the same place again, and a search
  // that finds nothing sets at to npos, which ends it.
  for (std::size_t at = text.find("\"id\""); at != text.npos;) {
    const std::size_t next = text.find("\"id\"", at + 1);
    chunks.push_back(text.substr(at, next == text.npos ? text.npos : next - at));
    at = next;
  }
  // Guards the splitting above: with no chunks at all, the loop below would pass without testing
  // anything.
  ASSERT_EQ(chunks.size(), 10u);
  // None of them carries a "user" claim: a token that passes every check ends there.
  const std::map<std::string, std::string> expected = {
      {"rfc7515-a1", "Token is expired"},
      {"rfc7515-a1-alg-none", "'none' signature type is not allowed"},
      {"rfc7520-4.4", "invalid character 'I' looking for beginning of value"},
      {"rfc7520-4.5-detached-as-compact", "EOF"},
      {"rfc7797-b64-false-compact", "illegal base64 data at input byte 4"},  // unencoded payload
      {"jwtio-default-hs256-0", "user field not found"},
      {"jwtio-default-hs384-1", "user field not found"},
      {"jwtio-default-hs512-2", "user field not found"},
      {"jwtio-default-hs384-3", "user field not found"},
      {"jwtio-default-hs512-4", "user field not found"},
  };
  for (const std::string& chunk : chunks) {
    const std::string id = test_support::string_fields(chunk, "id").at(0);
    SCOPED_TRACE(id);
    const auto hex = test_support::string_fields(chunk, "key_hex");
    std::string key_bytes;
    // A case without key_hex must have key_jwk_k, which is base64url; at(0) throws if both are
    // missing. Both branches leave raw bytes in key_bytes.
    if (hex.empty()) {
      ASSERT_FALSE(
          base64url::decode(test_support::string_fields(chunk, "key_jwk_k").at(0), key_bytes));
    } else {
      key_bytes = test_support::from_hex(hex[0]);
    }
    ASSERT_TRUE(expected.contains(id));
    EXPECT_EQ(outcome_of(test_support::string_fields(chunk, "token").at(0), prepare(key_bytes)),
              expected.at(id));
  }
}

TEST(validate_token, attack_tokens_on_the_rfc_key) {
  const std::string text = test_support::read_file(test_support::corpora() / "jose-known-keys" /
                                                   "DERIVED_VARIANTS_A1KEY.json");
  const auto ids = test_support::string_fields(text, "id");
  const auto tokens = test_support::string_fields(text, "token");
  // The two lists are paired by position, so a case lacking either field would shift every later
  // token to the wrong id.
  ASSERT_EQ(ids.size(), tokens.size());
  std::string key_bytes;
  // The key is the decoded bytes, not this text; a failed decoding ends the test before any token
  // is tried.
  ASSERT_FALSE(base64url::decode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow",
      key_bytes));
  const auto key = prepare(key_bytes);
  // "user field not found" marks a token that passed every check (none of them has a user).
  const std::map<std::string, std::string> expected = {
#include "attack_token_outcomes.inc"
  };
  // Together with the lookup in the loop this ties the table to the corpus: a case without an
  // expected outcome fails there, and an outcome left over from a removed case makes the sizes
  // differ here.
  EXPECT_EQ(expected.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    ASSERT_TRUE(expected.contains(ids[i]));
    // The field is unescaped first, so a character written as an escape in the JSON file reaches
    // the validator as the character itself.
    EXPECT_EQ(outcome_of(platform::json::unescape(tokens[i]), key), expected.at(ids[i]));
  }
}

}  // namespace
