#pragma once
// ASCII character helpers for protocol texts (schemes, header words, escapes). Unlike <cctype>
// they never depend on the process locale, and they leave every byte outside ASCII as it is.

#include <string>
#include <string_view>

namespace platform::text {

// The value of a hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), or -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `c` with 'A'-'Z' lowered to 'a'-'z'; any other byte unchanged.
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `s` with 'A'-'Z' lowered to 'a'-'z'.
inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// True when `text` begins with `prefix`, the letters 'A'-'Z' and 'a'-'z' matching either case.
constexpr bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (to_lower(text[i]) != to_lower(prefix[i])) return false;
  return true;
}

}  // namespace platform::text
