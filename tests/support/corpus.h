#pragma once
// Reading the external test material: whole files, hex strings, and the string fields of the
// simple JSON files the corpora come as.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline std::filesystem::path corpora() { return VT_TEST_DATA; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  return out;
}

// Every value of the string member `field` in document order. The corpora's strings hold no
// escaped quotes, so a plain scan is enough.
inline std::vector<std::string> string_fields(std::string_view text, std::string_view field) {
  std::vector<std::string> values;
  std::string needle(1, '"');
  needle.append(field).push_back('"');
  for (std::size_t at = text.find(needle); at != text.npos; at = text.find(needle, at + 1)) {
    std::size_t colon = text.find_first_not_of(" \t\r\n", at + needle.size());
    if (colon == text.npos || text[colon] != ':') continue;
    std::size_t open = text.find_first_not_of(" \t\r\n", colon + 1);
    if (open == text.npos || text[open] != '"') continue;
    std::size_t close = text.find('"', open + 1);
    values.emplace_back(text.substr(open + 1, close - open - 1));
  }
  return values;
}

}  // namespace test_support
