#include "platform/json/json_reader.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/text/ascii.h"

namespace platform::json {
namespace {

// Deeper nesting is refused rather than followed: the reader keeps one bit per level.
constexpr int max_depth = 10000;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes that may stand in a string without ending it or starting an escape.
constexpr std::array<bool, 256> make_plain_string_bytes() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr auto plain_string_byte = make_plain_string_bytes();

constexpr char hex_digits[] = "0123456789abcdef";

// The character as syntax errors show it: in single quotes, escaped where it is not printable,
// and a byte of 0x80 or above as the character whose code point equals the byte, so every
// error text stays valid UTF-8.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += hex_digits[c >> 4];
        s += hex_digits[c & 15];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c <= 0xa0 || c == 0xad) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += hex_digits[c >> 4];
        s += hex_digits[c & 15];
      } else {
        s += static_cast<char>(0xc0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3f));
      }
  }
  s += '\'';
  return s;
}

kind kind_of(unsigned char first) {
  switch (first) {
    case '{':
      return kind::object;
    case '[':
      return kind::array;
    case '"':
      return kind::string;
    case 't':
    case 'f':
      return kind::boolean;
    case 'n':
      return kind::null;
    default:
      return kind::number;
  }
}

// A number fits a double for sure when it has no exponent and few digits; only the rest needs
// a full conversion to find out.
bool surely_fits_double(std::string_view number) {
  if (number.size() <= 300) {
    for (char c : number)
      if (c == 'e' || c == 'E') return false;
    return true;
  }
  return false;
}

bool fits_double(std::string_view number) {
  return surely_fits_double(number) || !to_double(number, {}).error;
}

// For a number that from_chars finds out of range: true when it is too large for a double, false
// when it is so small that it rounds to zero. Such a number is at least 1e308 or below 1e-323,
// so the sign of its decimal order of magnitude tells the two apart.
bool is_too_large(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::int64_t digits_before_point = 0;  // from the first significant digit on
  std::int64_t zeros_after_point = 0;    // before the first significant digit
  bool significant = false, after_point = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      after_point = true;
      continue;
    }
    significant = significant || number[i] != '0';
    if (!after_point && significant) ++digits_before_point;
    if (after_point && !significant) ++zeros_after_point;
  }
  std::int64_t exponent = 0;
  bool negative_exponent = false;
  if (i < number.size()) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-'))
      negative_exponent = number[i++] == '-';
    // Capped far beyond any digit count a text in memory can have.
    for (; i < number.size(); ++i)
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (number[i] - '0');
  }
  const std::int64_t order =
      digits_before_point > 0 ? digits_before_point - 1 : -zeros_after_point - 1;
  return order + (negative_exponent ? -exponent : exponent) >= 0;
}

// Where the reader stopped when the syntax was wrong: the byte (or the end of the input) and
// what it was reading.
struct stop {
  bool at_end = false;
  unsigned char c = 0;
  std::string_view context;  // empty at the end: white space would have been fine there
};

failure to_failure(const stop& s, mode m, bool before_value) {
  if (!s.at_end)
    return failure{"invalid character " + quote_char(s.c) + " " + std::string(s.context)};
  if (m == mode::first_value) return failure{before_value ? "EOF" : "unexpected EOF"};
  // A single value ends with the end of the input: as if a blank followed it, so a half-read
  // number or literal is refused for that blank.
  if (s.context.empty()) return failure{"unexpected end of JSON input"};
  return failure{"invalid character ' ' " + std::string(s.context)};
}

class reader {
 public:
  reader(std::string_view text, const read_options& options)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        options_(options) {
    stack_[0] = 0;  // the other words are cleared as the nesting reaches them
  }

  result<document> read(mode m);

 private:
  bool fail(unsigned char c, std::string_view context) {
    stop_ = stop{.at_end = false, .c = c, .context = context};
    return false;
  }
  bool fail_at_end(std::string_view context = {}) {
    stop_ = stop{.at_end = true, .c = 0, .context = context};
    return false;
  }
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }
  // Skips white space; false, with the reader stopped at the end, when nothing follows it.
  bool next_token() {
    skip_space();
    return p_ != end_ || fail_at_end();
  }
  bool scan_string();
  bool scan_number();
  bool scan_literal(std::string_view word, std::string_view contexts[]);
  bool push(unsigned char c, bool is_object);
  bool top_is_object() const { return (stack_[depth_ >> 6] >> (depth_ & 63)) & 1; }
  std::string_view view(const unsigned char* from, const unsigned char* to) const {
    return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)};
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  const read_options& options_;
  stop stop_;
  std::string_view out_of_range_;
  int depth_ = 0;
  std::uint64_t stack_[max_depth / 64 + 2];  // one bit per level: 1 object, 0 array
};

bool reader::push(unsigned char c, bool is_object) {
  if (++depth_ > max_depth) return fail(c, "exceeded max depth");
  std::uint64_t& word = stack_[depth_ >> 6];
  const std::uint64_t bit = std::uint64_t{1} << (depth_ & 63);
  // The first level of a word clears the word, so no bit is read before it was written; the
  // levels below it in other words keep theirs.
  if ((depth_ & 63) == 0) word = 0;
  word = is_object ? (word | bit) : (word & ~bit);
  return true;
}

// Eight bytes at a time: true when none of them ends the plain run of a string (a quote, a
// backslash or a control character).
bool all_plain(const unsigned char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return !(below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')));
}

bool reader::scan_string() {  // p_ just after the opening quote
  for (;;) {
    while (end_ - p_ >= 8 && all_plain(p_)) p_ += 8;
    while (p_ != end_ && plain_string_byte[*p_]) ++p_;
    if (p_ == end_) return fail_at_end();
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return fail(c, "in string literal");
    if (++p_ == end_) return fail_at_end("in string escape code");
    switch (*p_) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"':
        ++p_;
        break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_) return fail_at_end("in \\u hexadecimal character escape");
          if (text::hex_value(static_cast<char>(*p_)) < 0)
            return fail(*p_, "in \\u hexadecimal character escape");
        }
        break;
      default:
        return fail(*p_, "in string escape code");
    }
  }
}

bool reader::scan_number() {
  const unsigned char* start = p_;
  if (*p_ == '-') {
    if (++p_ == end_) return fail_at_end("in numeric literal");
    if (!is_digit(*p_)) return fail(*p_, "in numeric literal");
  }
  if (*p_++ != '0')
    while (p_ != end_ && is_digit(*p_)) ++p_;
  if (p_ != end_ && *p_ == '.') {
    if (++p_ == end_) return fail_at_end("after decimal point in numeric literal");
    if (!is_digit(*p_)) return fail(*p_, "after decimal point in numeric literal");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    if (++p_ == end_) return fail_at_end("in exponent of numeric literal");
    if (*p_ == '+' || *p_ == '-')
      if (++p_ == end_) return fail_at_end("in exponent of numeric literal");
    if (!is_digit(*p_)) return fail(*p_, "in exponent of numeric literal");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (options_.check_number_range && out_of_range_.empty()) {
    const std::string_view number = view(start, p_);
    if (!fits_double(number)) out_of_range_ = number;
  }
  return true;
}

bool reader::scan_literal(std::string_view word, std::string_view contexts[]) {
  ++p_;  // the first letter chose the literal
  for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
    if (p_ == end_) return fail_at_end(contexts[i - 1]);
    if (*p_ != static_cast<unsigned char>(word[i])) return fail(*p_, contexts[i - 1]);
  }
  return true;
}

std::string_view true_contexts[] = {"in literal true (expecting 'r')",
                                    "in literal true (expecting 'u')",
                                    "in literal true (expecting 'e')"};
std::string_view false_contexts[] = {
    "in literal false (expecting 'a')", "in literal false (expecting 'l')",
    "in literal false (expecting 's')", "in literal false (expecting 'e')"};
std::string_view null_contexts[] = {"in literal null (expecting 'u')",
                                    "in literal null (expecting 'l')",
                                    "in literal null (expecting 'l')"};

result<document> reader::read(mode m) {
  skip_space();
  if (p_ == end_) {
    fail_at_end();
    return {.error = to_failure(stop_, m, true)};
  }
  const unsigned char* const value_start = p_;
  const kind top = kind_of(*p_);
  const bool report_members = top == kind::object && options_.members.on_member != nullptr;
  member pending;
  const unsigned char* member_value = nullptr;
  bool ok = true;

  // The value grammar as a loop over an explicit stack, so nesting never uses the call stack.
value:
  if (!(ok = next_token())) goto done;
  if (depth_ == 1 && report_members) member_value = p_;
  switch (*p_) {
    case '{':
      if (!(ok = push(*p_, true))) goto done;
      ++p_;
      if (!(ok = next_token())) goto done;
      if (*p_ == '}') {
        ++p_;
        --depth_;
        goto after_value;
      }
      if (*p_ == '"') goto key;
      ok = fail(*p_, "looking for beginning of object key string");
      goto done;
    case '[':
      if (!(ok = push(*p_, false))) goto done;
      ++p_;
      if (!(ok = next_token())) goto done;
      if (*p_ == ']') {
        ++p_;
        --depth_;
        goto after_value;
      }
      goto value;
    case '"':
      ++p_;
      if (!(ok = scan_string())) goto done;
      goto after_value;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!(ok = scan_number())) goto done;
      goto after_value;
    case 't':
      if (!(ok = scan_literal("true", true_contexts))) goto done;
      goto after_value;
    case 'f':
      if (!(ok = scan_literal("false", false_contexts))) goto done;
      goto after_value;
    case 'n':
      if (!(ok = scan_literal("null", null_contexts))) goto done;
      goto after_value;
    default:
      ok = fail(*p_, "looking for beginning of value");
      goto done;
  }

key :  // p_ at the opening quote of a member name
{
  const unsigned char* name_start = ++p_;
  if (!(ok = scan_string())) goto done;
  if (depth_ == 1) pending.name = view(name_start, p_ - 1);
}
  if (!(ok = next_token())) goto done;
  if (*p_ != ':') {
    ok = fail(*p_, "after object key");
    goto done;
  }
  ++p_;
  goto value;

after_value:
  if (depth_ == 0) goto done;
  if (depth_ == 1 && report_members) {
    pending.value = view(member_value, p_);
    pending.value_kind = kind_of(*member_value);
    options_.members.on_member(options_.members.context, pending);
  }
  if (!(ok = next_token())) goto done;
  if (top_is_object()) {
    if (*p_ == ',') {
      ++p_;
      if (!(ok = next_token())) goto done;
      if (*p_ == '"') goto key;
      ok = fail(*p_, "looking for beginning of object key string");
      goto done;
    }
    if (*p_ == '}') {
      ++p_;
      --depth_;
      goto after_value;
    }
    ok = fail(*p_, "after object key:value pair");
    goto done;
  }
  if (*p_ == ',') {
    ++p_;
    goto value;
  }
  if (*p_ == ']') {
    ++p_;
    --depth_;
    goto after_value;
  }
  ok = fail(*p_, "after array element");

done:
  if (!ok) return {.error = to_failure(stop_, m, false)};
  const std::string_view value = view(value_start, p_);
  if (m == mode::exactly_one) {
    skip_space();
    if (p_ != end_)
      return {.error = to_failure(stop{.c = *p_, .context = "after top-level value"}, m, false)};
  }
  return {.value = document{.top_kind = top, .value = value, .out_of_range = out_of_range_}};
}

}  // namespace

std::string_view kind_name(kind k) {
  switch (k) {
    case kind::null:
      return "null";
    case kind::boolean:
      return "bool";
    case kind::number:
      return "number";
    case kind::string:
      return "string";
    case kind::array:
      return "array";
    case kind::object:
      return "object";
  }
  return "value";
}

result<document> read(std::string_view text, mode m, const read_options& options) {
  reader r(text, options);
  return r.read(m);
}

std::string kind_mismatch(std::string_view found, std::string_view target,
                          std::string_view expected) {
  std::string text = "cannot unmarshal ";
  text += found;
  text += " into ";
  text += target;
  text += " of type ";
  text += expected;
  return text;
}

result<double> to_double(std::string_view number, std::string_view target) {
  // Whole numbers of up to 15 digits are exact in a double: the common case of time claims.
  if (number.size() <= 15 && !number.empty()) {
    const bool negative = number[0] == '-';
    std::int64_t v = 0;
    bool whole = number.size() > (negative ? 1u : 0u);
    for (std::size_t i = negative ? 1 : 0; whole && i < number.size(); ++i) {
      whole = is_digit(static_cast<unsigned char>(number[i]));
      v = v * 10 + (number[i] - '0');
    }
    if (whole) return {.value = static_cast<double>(negative ? -v : v)};
  }
  double d = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (is_too_large(number))
      return {.error = failure{kind_mismatch("number " + std::string(number), target, "float64")}};
    d = number[0] == '-' ? -0.0 : 0.0;  // too small: rounds to zero
  }
  return {.value = d};
}

}  // namespace platform::json
