#pragma once
// base64url without padding (RFC 4648, section 5), as tokens carry their segments.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::base64url {

// The most bytes `decode` can write for a text of `n` characters.
constexpr std::size_t max_decoded_bytes(std::size_t n) { return n / 4 * 3 + 2; }

// Decodes `text` into `out` (at least max_decoded_bytes(text.size()) bytes) and returns the
// number of bytes written. "=" is not part of the alphabet; carriage returns and line feeds are
// skipped; unused low bits of the last character are ignored, as common decoders do.
// Failure: "illegal base64 data at input byte N", N the zero-based position of the first
// character that cannot be decoded or, when one character is left over after the last group of
// four, the position of the last byte of the text.
result<std::size_t> decode(std::string_view text, std::span<unsigned char> out);

// Decodes `text` into `out`, replacing its contents (its capacity is reused).
status decode(std::string_view text, std::string& out);

// Encodes `bytes` without padding.
std::string encode(std::string_view bytes);

}  // namespace platform::base64url
