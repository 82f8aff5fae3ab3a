/*
 * Hands request bodies straight to the validator handler, with no server or router between, and
 * compares the status and the whole answer text. The suite's setup installs a verification key
 * through set_key before the first test; the handler is given only a response and a request, so
 * its answers depend on that earlier call. Tokens are minted from the same key bytes, so one is
 * refused for its signature only where a case spoils it. The table pins down how the JSON body is
 * read and how each failure is worded, and the last test varies the method.
 */
#include "handlers/validator_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handlers/token_to_validate.h"
#include "platform/base64url/base64url.h"
#include "platform/crypto/hmac.h"
#include "support/mint.h"
#include "verification/validate_token.h"

namespace {

namespace http = platform::http;
namespace base64url = platform::base64url;

const std::string key_bytes = "handler test key";

std::string mint(std::string_view claims) {
  return test_support::mint(R"({"alg":"HS256"})", claims, key_bytes);
}

class validator_handler_test : public ::testing::Test {
 protected:
  // Runs once for the suite. When no key can be made, the fatal assertion returns before set_key,
  // so an unusable key is never installed.
  static void SetUpTestSuite() {
    auto [key, error] = verification::make_signing_key(key_bytes);
    ASSERT_FALSE(error);
    verification::set_key(std::move(key));
  }

  static std::pair<unsigned, std::string> call(std::string_view body,
                                               std::string_view method = "POST") {
    http::response res;
    // Cleared first, so a handler that sets no status shows up as 0, which no case expects.
    res.status = 0;
    handlers::validator_handler(
        res, http::request{.method = method, .path = "/validate_token", .body = body});
    return {res.status, res.body};
  }
};

struct handler_case {
  std::string name;
  std::string body;
  unsigned status;
  // A failure's text is a fixed prefix with the cause joined on without a separator: "Token
  // invalid" and "user field not found" give "Token invaliduser field not found".
  std::string answer;
};

TEST_F(validator_handler_test, answers_with_status_and_exact_text) {
  // Two users, so the case that sends both spellings of the member shows whose token was kept.
  const std::string alice = mint(R"({"user":"alice"})");
  const std::string bob = mint(R"({"user":"bob"})");
  // The same token with its first letter and its first dot written as JSON escapes.
  std::string escaped_alice = alice;
  escaped_alice.replace(escaped_alice.find('.'), 1, R"(\u002e)");
  // Holds because the encoded header starts with an opening brace: the top six bits of 0x7b are
  // 30, which base64url writes as e, U+0065.
  escaped_alice.replace(0, 1, R"(\u0065)");
  const std::vector<handler_case> cases = {
      {"good token", R"({"token":")" + alice + R"("})", 200, "alice"},
      {"empty user", R"({"token":")" + mint(R"({"user":""})") + R"("})", 200, ""},
      {"member spelled Token", R"({"Token":")" + alice + R"("})", 200, "alice"},
      {"member spelled TOKEN", R"({"TOKEN":")" + alice + R"("})", 200, "alice"},
      {"Kelvin sign for k",
       "{\"to\xe2\x84\xaa"
       "en\":\"" +
           alice + "\"}",
       200, "alice"},
      {"last match wins", R"({"token":")" + alice + R"(","TOKEN":")" + bob + R"("})", 200, "bob"},
      {"null leaves it as it was", R"({"token":")" + alice + R"(","token":null})", 200, "alice"},
      {"good token with escapes", R"({"token":")" + escaped_alice + R"("})", 200, "alice"},
      {"escaped token text", R"({"token":"a\u002eb\u002ec"})", 401,
       "Token invalidillegal base64 data at input byte 0"},
      {"more text after the object", R"({"token":")" + alice + R"("} {"token":"x"} garbage)", 200,
       "alice"},
      {"other members ignored", R"({"a":[1e400,{}],"token":")" + alice + R"(","b":tx})", 400,
       "JSON format is invalidinvalid character 'x' in literal true (expecting 'r')"},
      {"empty body", "", 400, "JSON format is invalidEOF"},
      {"white space only", " \r\n", 400, "JSON format is invalidEOF"},
      {"cut off", R"({"token":"abc)", 400, "JSON format is invalidunexpected EOF"},
      {"not JSON", "token=abc", 400,
       "JSON format is invalidinvalid character 'o' in literal true (expecting 'r')"},
      {"bad key", "{token:1}", 400,
       "JSON format is invalidinvalid character 't' looking for beginning of object key string"},
      {"a number for token", R"({"token":1})", 400,
       "JSON format is invalidcannot unmarshal number into token_to_validate.token of type string"},
      {"true for token", R"({"token":true})", 400,
       "JSON format is invalidcannot unmarshal bool into token_to_validate.token of type string"},
      {"an object for token", R"({"token":{"a":1}})", 400,
       "JSON format is invalidcannot unmarshal object into token_to_validate.token of type string"},
      {"the first mismatch is reported", R"({"token":[],"token":"x","TOKEN":1})", 400,
       "JSON format is invalidcannot unmarshal array into token_to_validate.token of type string"},
      {"an array at the top", R"(["token"])", 400,
       "JSON format is invalidcannot unmarshal array into token_to_validate of type object"},
      {"a text at the top", R"("token")", 400,
       "JSON format is invalidcannot unmarshal string into token_to_validate of type object"},
      {"empty object", "{}", 401, "Token invalidtoken contains an invalid number of segments"},
      {"top-level null", "null", 401, "Token invalidtoken contains an invalid number of segments"},
      {"token null", R"({"token":null})", 401,
       "Token invalidtoken contains an invalid number of segments"},
      {"bad signature", R"({"token":")" + alice.substr(0, alice.size() - 2) + R"(AA"})", 401,
       "Token invalidsignature is invalid"},
      {"no user", R"({"token":")" + mint(R"({"sub":"alice"})") + R"("})", 401,
       "Token invaliduser field not found"},
  };
  for (const auto& c : cases) {
    // The body is part of the trace because the minted tokens in it cannot be read off the table.
    SCOPED_TRACE(c.name + ": " + c.body);
    const auto [status, answer] = call(c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(answer, c.answer);
  }
}

TEST_F(validator_handler_test, every_method_is_handled_alike) {
  // The token needs no JSON escaping: it consists of base64url characters and dots.
  const std::string body = R"({"token":")" + mint(R"({"user":"alice"})") + R"("})";
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(body, method), (std::pair<unsigned, std::string>{200, "alice"}));
  }
}

}  // namespace
