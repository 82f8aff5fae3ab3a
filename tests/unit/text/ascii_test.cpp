#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace text = platform::text;

namespace {

// Every byte: only the 22 hexadecimal digits have a value, and only 'A'-'Z' change case. The
// bytes next to the ranges ('/', ':', '@', 'G', '[', '`', 'g', '{') and those above 0x7f catch a
// bit trick such as c | 0x20 or a signed-char comparison.
TEST(ascii, hex_values_and_lower_case_of_every_byte) {
  const std::string digits = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE("byte " + std::to_string(b));
    const std::size_t lower_digit = digits.find(c);
    const std::size_t upper_digit = b >= 'A' && b <= 'F' ? b - 'A' + 10 : std::string::npos;
    const int expected_hex = lower_digit != std::string::npos   ? static_cast<int>(lower_digit)
                             : upper_digit != std::string::npos ? static_cast<int>(upper_digit)
                                                                : -1;
    EXPECT_EQ(text::hex_value(c), expected_hex);
    EXPECT_EQ(text::to_lower(c), b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : c);
  }
  EXPECT_EQ(text::to_lower("Bearer \xc3\x89T\xc3\xa9@[Z]"), "bearer \xc3\x89t\xc3\xa9@[z]");
}

TEST(ascii, starts_with_ignoring_case) {
  struct starts_case {
    std::string text, prefix;
    bool expected;
  };
  const starts_case cases[] = {
      {"Bearer abc", "bearer ", true},
      {"BEARER abc", "bearer ", true},
      {"bearer ", "Bearer ", true},
      {"HTTP://host/", "http://", true},
      {"bearer", "bearer ", false},  // shorter than the prefix
      {"bearer\tabc", "bearer ", false},
      {"bearEr", "bearer", true},
      {"@bc", "`bc", false},  // '@' | 0x20 is '`'
      {"[x", "{x", false},    // '[' | 0x20 is '{'
      {"\xc3\x89t", "\xc3\xa9t", false},
      {"anything", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: " + c.text + ", prefix: " + c.prefix);
    EXPECT_EQ(text::starts_with_no_case(c.text, c.prefix), c.expected);
  }
}

}  // namespace
