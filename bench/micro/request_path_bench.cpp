// Micro-benchmarks of the pieces of the token route: reading the request document, base64url,
// HMAC, and the whole validate_token for an accepted and for refused tokens.
// Run: build/release/bench/micro/request_path_bench --benchmark_repetitions=5
//        --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <string>

#include "handlers/token_to_validate.h"
#include "platform/base64url/base64url.h"
#include "platform/crypto/hmac.h"
#include "support/mint.h"
#include "verification/validate_token.h"

namespace {

namespace base64url = platform::base64url;
using platform::crypto::hash;

// Passed to the checker in place of the wall clock, so the outcome does not depend on the day of
// the run. It lies between the good token's iat and its exp, 3600 seconds before the latter.
constexpr std::int64_t now = 1700000000;
// Strings at namespace scope are built in the order written here, so this one must stay above
// good, whose minting uses it as the default key.
const std::string key_bytes = "a signing key of thirty-two byte";

std::string mint(std::string_view header, std::string_view claims,
                 std::string_view key = key_bytes) {
  return test_support::mint(header, claims, key);
}

// A typical token of about 200 bytes.
const std::string header = R"({"alg":"HS256","typ":"JWT"})";
const std::string claims =
    R"({"user":"alice@example.com","iat":1699999000,"exp":1700003600,"iss":"auth"})";
const std::string good = mint(header, claims);

// The key is prepared on the first call and then shared. validate calls this ahead of its loop, so
// preparing the key is not timed.
const verification::signing_key& signing_key() {
  static const verification::signing_key key = verification::make_signing_key(key_bytes).value;
  return key;
}

void validate(benchmark::State& state, const std::string& token) {
  const auto& key = signing_key();
  for (auto _ : state) {
    auto result = verification::validate_token(token, key, now);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(std::to_string(token.size()) + " bytes");
}

void validate_token_accepted(benchmark::State& state) { validate(state, good); }
void validate_token_bad_signature(benchmark::State& state) {
  // Header, claims and key length match those of the good token; only the signature differs.
  validate(state, mint(header, claims, "another key of thirty-two bytes!"));
}
// The signature is right here, and exp is one second before now.
void validate_token_expired(benchmark::State& state) {
  validate(state,
           mint(header,
                R"({"user":"alice@example.com","iat":1699999000,"exp":1699999999,"iss":"auth"})"));
}
void validate_token_malformed(benchmark::State& state) {
  // The 27-byte header encodes to 36 characters, so the first 40 hold it, the dot and three
  // characters of the claims. No second dot is left, hence no signature segment.
  validate(state, good.substr(0, 40) + "!");
}

void read_request_document(benchmark::State& state) {
  const std::string body = R"({"token":")" + good + R"("})";
  for (auto _ : state) {
    auto result = handlers::read_token_to_validate(body);
    benchmark::DoNotOptimize(result);
  }
}

void base64url_decode_claims(benchmark::State& state) {
  const std::string text = base64url::encode(claims);
  std::string out;
  for (auto _ : state) {
    auto error = base64url::decode(text, out);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(out.data());
  }
}

void hmac_sha256_signing_input(benchmark::State& state) {
  // Cuts at the last dot, which leaves what was signed: 36 + 1 + 100 = 137 bytes.
  const std::string input = good.substr(0, good.rfind('.'));
  const auto key = platform::crypto::make_hmac_key(hash::sha256, key_bytes).value;
  unsigned char mac[platform::crypto::max_mac_bytes];
  for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::compute_hmac(key, input, mac));
  state.SetLabel(std::to_string(input.size()) + " bytes");
}

BENCHMARK(validate_token_accepted);
BENCHMARK(validate_token_bad_signature);
BENCHMARK(validate_token_expired);
BENCHMARK(validate_token_malformed);
BENCHMARK(read_request_document);
BENCHMARK(base64url_decode_claims);
BENCHMARK(hmac_sha256_signing_input);

}  // namespace

BENCHMARK_MAIN();
