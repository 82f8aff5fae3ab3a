#include "platform/base64url/base64url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace base64url = platform::base64url;

namespace {

struct decode_case {
  std::string text;
  std::string decoded;  // when error is empty
  std::string error;
};

TEST(base64url, decodes_or_names_the_first_bad_byte) {
  const std::vector<decode_case> cases = {
      {"", "", ""},
      {"YQ", "a", ""},
      {"YWI", "ab", ""},
      {"YWJj", "abc", ""},
      {"-_-_", "\xfb\xff\xbf", ""},
      {"YW\r\nJj\n", "abc", ""},  // line breaks are skipped
      // Unused low bits of the last character are ignored, as common decoders do.
      {"YR", "a", ""},
      {"YWJ", "ab", ""},
      {"YQ==", "", "illegal base64 data at input byte 2"},  // "=" is not part of the alphabet
      {"YWJj=", "", "illegal base64 data at input byte 4"},
      {"YW+j", "", "illegal base64 data at input byte 2"},  // the standard alphabet's '+' and '/'
      {"YWJj/w", "", "illegal base64 data at input byte 4"},
      {"YWJj!!!!", "", "illegal base64 data at input byte 4"},
      {" YWJj", "", "illegal base64 data at input byte 0"},
      {"YWJ\tj", "", "illegal base64 data at input byte 3"},
      // One character left over after groups of four: the position of the last byte.
      {"Y", "", "illegal base64 data at input byte 0"},
      {"YWJjZ", "", "illegal base64 data at input byte 4"},
      {"YWJjZ\r\n", "", "illegal base64 data at input byte 6"},
      {"YWJj\nZ", "", "illegal base64 data at input byte 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    std::string out = "left over";
    auto error = base64url::decode(c.text, out);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << error->text;
      EXPECT_EQ(out, c.decoded);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->text, c.error);
    }
  }
}

TEST(base64url, round_trips_every_length) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 200; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const std::string text = base64url::encode(bytes);
    EXPECT_EQ(text.size(), (length * 4 + 2) / 3);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    std::string decoded;
    EXPECT_FALSE(base64url::decode(text, decoded));
    EXPECT_EQ(decoded, bytes);
  }
}

}  // namespace
