#include "platform/json/json_string.h"

#include <cstdint>
#include <cstring>

#include "platform/text/ascii.h"

namespace platform::json {
namespace {

// Appends the UTF-8 form of a code point below 0x110000.
void append_utf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

constexpr std::uint32_t replacement = 0xfffd;

// Length of the valid UTF-8 sequence at the start of s (s non-empty, s[0] >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  return n;
}

// The code point of a "\uXXXX" escape at the start of s, or -1.
long read_u4(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long r = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = text::hex_value(s[i]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// Next code point of a decoded name under simple case folding, lower-cased, and its length in
// the decoded text; -1 when it cannot fold to an ASCII letter.
long fold_next(std::string_view s, std::size_t& length) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    length = 1;
    return text::to_lower(static_cast<char>(c));
  }
  length = utf8_sequence(s);
  if (length == 0) {
    length = 1;
    return -1;
  }
  // The only characters outside ASCII whose simple case folding is an ASCII letter.
  if (s.substr(0, length) == "\xe2\x84\xaa") return 'k';  // KELVIN SIGN
  if (s.substr(0, length) == "\xc5\xbf") return 's';      // LATIN SMALL LETTER LONG S
  return -1;
}

}  // namespace

bool is_plain(std::string_view raw) {
  std::size_t i = 0;
  for (; i + 8 <= raw.size(); i += 8) {  // eight bytes at a time: no high bit, no backslash
    std::uint64_t w = 0;
    std::memcpy(&w, raw.data() + i, 8);
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const std::uint64_t b = w ^ (ones * '\\');
    if ((w | ((b - ones) & ~b)) & highs) return false;
  }
  for (; i < raw.size(); ++i)
    if (raw[i] == '\\' || static_cast<unsigned char>(raw[i]) >= 0x80) return false;
  return true;
}

void append_unescaped(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80 && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(raw.substr(i));
      if (n == 0) {
        append_utf8(out, replacement);
        ++i;
      } else {
        out.append(raw.substr(i, n));
        i += n;
      }
      continue;
    }
    // An escape; the syntax was checked, so it is complete.
    const char e = i + 1 < raw.size() ? raw[i + 1] : '\\';
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        long r = read_u4(raw.substr(i));
        if (r < 0) return;  // cannot happen after a syntax check
        i += 6;
        if (r >= 0xd800 && r < 0xe000) {
          const long r2 = read_u4(raw.substr(i));
          if (r < 0xdc00 && r2 >= 0xdc00 && r2 < 0xe000) {
            r = 0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00);
            i += 6;
          } else {
            r = replacement;
          }
        }
        append_utf8(out, static_cast<std::uint32_t>(r));
        continue;
      }
      default:
        out += e;
        break;  // '"', '\\', '/'
    }
    i += 2;
  }
}

std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  append_unescaped(out, raw);
  return out;
}

std::string_view decoded(std::string_view raw, std::string& storage) {
  if (is_plain(raw)) return raw;
  storage = unescape(raw);
  return storage;
}

bool name_equals(std::string_view raw, std::string_view name) {
  std::string storage;
  return decoded(raw, storage) == name;
}

bool name_equals_fold(std::string_view raw, std::string_view lower) {
  std::string storage;
  const std::string_view s = decoded(raw, storage);
  std::size_t i = 0, j = 0;
  while (i < s.size() && j < lower.size()) {
    std::size_t length = 0;
    if (fold_next(s.substr(i), length) != static_cast<unsigned char>(lower[j])) return false;
    i += length;
    ++j;
  }
  return i == s.size() && j == lower.size();
}

}  // namespace platform::json
