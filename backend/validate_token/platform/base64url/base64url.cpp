/*
 * Converts between bytes and unpadded base64url text, moving three bytes as four 6-bit values.
 * Decoding looks characters up in a table built at compile time and alternates between a fast loop
 * over whole groups and a slower loop that handles one group with line breaks, errors or a short
 * end. Encoding needs no table beyond the alphabet.
 */
#include "platform/base64url/base64url.h"

#include <array>
#include <cstdint>

namespace platform::base64url {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t invalid = 0xff;
constexpr std::uint8_t skipped = 0xfe;  // CR and LF

// Values 0 to 63 leave the top two bits clear, while both markers set them; the fast loop in
// decode relies on this.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = invalid;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  t['\r'] = skipped;
  t['\n'] = skipped;
  return t;
}
constexpr auto table = make_table();

failure illegal_at(std::size_t position) {
  return failure{"illegal base64 data at input byte " + std::to_string(position)};
}

}  // namespace

result<std::size_t> decode(std::string_view text, std::span<unsigned char> out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t si = 0;
  std::size_t w = 0;
  for (;;) {
    // Whole groups of four without line breaks: the common case.
    while (n - si >= 4) {
      const std::uint8_t a = table[in[si]], b = table[in[si + 1]], c = table[in[si + 2]],
                         d = table[in[si + 3]];
      // One test covers four characters: a marker among them sets a bit in 0xc0. Nothing has been
      // consumed yet, so the slower loop rereads the same group and finds out which marker it was.
      if ((a | b | c | d) & 0xc0) break;
      // "TWFu" gives 19, 22, 5 and 46, which join to 0x4d616e, the bytes of "Man".
      const std::uint32_t v =
          (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
      out[w] = static_cast<unsigned char>(v >> 16);
      out[w + 1] = static_cast<unsigned char>(v >> 8);
      out[w + 2] = static_cast<unsigned char>(v);
      w += 3;
      si += 4;
    }
    // One group character by character, skipping line breaks.
    std::uint8_t group[4];
    int j = 0;
    while (j < 4) {
      if (si == n) break;
      const std::uint8_t v = table[in[si++]];
      if (v == skipped) continue;
      if (v == invalid) return {.error = illegal_at(si - 1)};
      group[j++] = v;
    }
    // The text ended on a group boundary, perhaps after line breaks; empty text also ends here
    // with zero bytes.
    if (j == 0) return {.value = w};
    // One character carries only 6 bits, too few for a byte.
    if (j == 1) return {.error = illegal_at(si - 1)};
    const std::uint32_t v = (std::uint32_t{group[0]} << 18) | (std::uint32_t{group[1]} << 12) |
                            (j > 2 ? std::uint32_t{group[2]} << 6 : 0) | (j > 3 ? group[3] : 0);
    out[w++] = static_cast<unsigned char>(v >> 16);
    if (j > 2) out[w++] = static_cast<unsigned char>(v >> 8);
    if (j > 3) out[w++] = static_cast<unsigned char>(v);
    // A short group means the text has ended; a full one returns to the fast loop.
    if (j < 4) return {.value = w};
  }
}

status decode(std::string_view text, std::string& out) {
  // Sized for the worst case first, then cut to the bytes written, or to nothing on failure.
  out.resize(max_decoded_bytes(text.size()));
  auto [written, error] =
      decode(text, std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()));
  out.resize(error ? 0 : written);
  return error;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left over becomes two characters and two bytes become three: "M" encodes as "TQ".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace platform::base64url
