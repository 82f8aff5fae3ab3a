#pragma once
// Decoding of JSON string texts that the reader (json_reader.h) has already checked: escapes,
// UTF-8 repair and member name comparison.

#include <string>
#include <string_view>

namespace platform::json {

// True when the raw string text (between quotes) reads as it stands: no escapes, ASCII only.
bool is_plain(std::string_view raw);

// Appends the decoded form of a raw string text (between quotes, syntax already checked): all
// escapes undone, surrogate pairs combined, lone surrogates and every byte that is not part of
// valid UTF-8 replaced by U+FFFD.
void append_unescaped(std::string& out, std::string_view raw);

// The decoded form of a raw string text, as append_unescaped gives it.
std::string unescape(std::string_view raw);

// The raw text of a string value between its quotes ("\"a\\nb\"" gives "a\\nb").
inline std::string_view string_content(std::string_view value) {
  return value.substr(1, value.size() - 2);
}

// The decoded form of a raw string text without copying it when it reads as it stands;
// otherwise the unescaped text, kept in `storage`.
std::string_view decoded(std::string_view raw, std::string& storage);

// True when the raw member name decodes to `name` exactly.
bool name_equals(std::string_view raw, std::string_view name);

// True when the raw member name decodes to `lower` (lower-case ASCII letters) under Unicode
// simple case folding: "Token", "TOKEN" and "to\u212Aen" (Kelvin sign) all match "token".
bool name_equals_fold(std::string_view raw, std::string_view lower);

}  // namespace platform::json
