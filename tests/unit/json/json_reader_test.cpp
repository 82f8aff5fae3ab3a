#include "platform/json/json_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "support/corpus.h"

namespace json = platform::json;

namespace {

// The input is a std::string rather than a C string so that a row can hold a NUL byte.
struct reader_case {
  std::string input;
  std::string error;  // empty: accepted
};

// Reduces a read to its error text, with "" for success, so that accepted and refused inputs fit
// the same table. The document itself is dropped.
std::string error_of(const std::string& input, json::mode m) {
  auto [doc, error] = json::read(input, m);
  return error ? error->text : "";
}

// A row that fails does not stop the ones after it, and the trace names the input that failed.
void check_table(const std::vector<reader_case>& cases, json::mode m) {
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    EXPECT_EQ(error_of(c.input, m), c.error);
  }
}

// "EOF" means that nothing but blanks was found, "unexpected EOF" that the input ended inside a
// value. A number ends where its grammar does: "01" is the value 0 with "1" left unread, which
// this mode accepts.
TEST(json_reader, first_value_of_a_stream) {
  check_table(
      {
          {"", "EOF"},
          {" \t\r\n", "EOF"},
          {"{", "unexpected EOF"},
          {"  {\"token\":\"abc\"", "unexpected EOF"},
          {"{\"token\":", "unexpected EOF"},
          {"[1,", "unexpected EOF"},
          {"\"abc", "unexpected EOF"},
          {"\"ab\\", "unexpected EOF"},
          {"tru", "unexpected EOF"},
          {"-", "unexpected EOF"},
          {"1.", "unexpected EOF"},
          {"1e+", "unexpected EOF"},
          // Whatever follows the first value is left unread.
          {"{\"a\":1}xyz", ""},
          {"[1,2] [", ""},
          {"1x", ""},
          {"truex", ""},
          {"01", ""},
          {"null", ""},
      },
      json::mode::first_value);
}

// The same "01" is refused here, because the 1 after the complete value 0 is not a blank. The row
// with a NUL gives its length of 5 explicitly: built from the bare literal, the string would end
// before the NUL and the row would only test "null".
TEST(json_reader, exactly_one_value) {
  check_table(
      {
          {"", "unexpected end of JSON input"},
          {"   ", "unexpected end of JSON input"},
          {"{\"alg\":\"HS256\"", "unexpected end of JSON input"},
          {"[1", "unexpected end of JSON input"},
          {"\"ab", "unexpected end of JSON input"},
          {"{\"alg\":\"HS256\"} x", "invalid character 'x' after top-level value"},
          {"{} {}", "invalid character '{' after top-level value"},
          {"01", "invalid character '1' after top-level value"},
          {std::string("null\0", 5), "invalid character '\\x00' after top-level value"},
          // Input that ends inside a number, literal or escape is refused as if a blank followed.
          {"1.", "invalid character ' ' after decimal point in numeric literal"},
          {"-", "invalid character ' ' in numeric literal"},
          {"1e", "invalid character ' ' in exponent of numeric literal"},
          {"tr", "invalid character ' ' in literal true (expecting 'u')"},
          {"\"ab\\", "invalid character ' ' in string escape code"},
          {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
          {" {} \r\n", ""},
          {"null", ""},
          {"-0.5e+3", ""},
      },
      json::mode::exactly_one);
}

// After a comma the expected thing depends on the container: "{\"a\":1,}" is told that a key is
// missing, "[1,]" that a value is. In the long strings the control character stands once after
// eight ordinary bytes and once right after the quote. The space behind the second \x1f is needed,
// since the compiler would take the following "a" as another hex digit of the escape.
TEST(json_reader, syntax_errors_name_the_character_and_the_place) {
  check_table(
      {
          {"x", "invalid character 'x' looking for beginning of value"},
          {"{x", "invalid character 'x' looking for beginning of object key string"},
          {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
          {"{\"a\" 1", "invalid character '1' after object key"},
          {"{\"a\":1 2", "invalid character '2' after object key:value pair"},
          {"[1 2", "invalid character '2' after array element"},
          {"[1,]", "invalid character ']' looking for beginning of value"},
          {"\"a\nb\"", "invalid character '\\n' in string literal"},
          // Where eight bytes or more remain, the string is scanned a word at a time.
          {"\"abcdefgh\x1fijklmnopq\"", "invalid character '\\x1f' in string literal"},
          {"\"\x1f abcdefghijklmnop\"", "invalid character '\\x1f' in string literal"},
          {"\"\\x\"", "invalid character 'x' in string escape code"},
          {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
          {"-x", "invalid character 'x' in numeric literal"},
          {"1.x", "invalid character 'x' after decimal point in numeric literal"},
          {"1ex", "invalid character 'x' in exponent of numeric literal"},
          {"1e-x", "invalid character 'x' in exponent of numeric literal"},
          {"trux", "invalid character 'x' in literal true (expecting 'e')"},
          {"tx", "invalid character 'x' in literal true (expecting 'r')"},
          {"fXlse", "invalid character 'X' in literal false (expecting 'a')"},
          {"falsy", "invalid character 'y' in literal false (expecting 'e')"},
          {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
          {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
          // The whole value is checked before anyone looks at its members.
          {"{\"token\":1,\"a\":tx}", "invalid character 'x' in literal true (expecting 'r')"},
      },
      json::mode::first_value);
}

TEST(json_reader, quotes_the_offending_byte_as_valid_utf8) {
  check_table(
      {
          {"'", "invalid character '\\'' looking for beginning of value"},
          {"{\"a\"\"", "invalid character '\"' after object key"},
          {"\\", "invalid character '\\\\' looking for beginning of value"},
          {"\x01", "invalid character '\\x01' looking for beginning of value"},
          {"\t\x7f", "invalid character '\\x7f' looking for beginning of value"},
          {"\f", "invalid character '\\f' looking for beginning of value"},
          {"\a", "invalid character '\\a' looking for beginning of value"},
          {"\b", "invalid character '\\b' looking for beginning of value"},
          {"\v", "invalid character '\\v' looking for beginning of value"},
          {"\"a\tb\"", "invalid character '\\t' in string literal"},
          {"\"a\rb\"", "invalid character '\\r' in string literal"},
          {"\x80", "invalid character '\\u0080' looking for beginning of value"},
          {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
          {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
          {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
          {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      },
      json::mode::first_value);
}

TEST(json_reader, refuses_deep_nesting_without_exhausting_the_stack) {
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_EQ(error_of(nested(10000, "[", "]"), json::mode::exactly_one), "");
  EXPECT_EQ(error_of(nested(5000, "{\"a\":[", "]}"), json::mode::first_value), "");
  // Each level must close with its own bracket, whatever the mix of objects and arrays above it.
  const auto levels = [](int depth, auto is_object) {
    std::string open, close;
    for (int level = 0; level < depth; ++level) {
      open += is_object(level) ? "{\"k\":" : "[";
      close += is_object(depth - 1 - level) ? "}" : "]";
    }
    return open + "0" + close;
  };
  EXPECT_EQ(error_of(levels(10000, [](int) { return true; }), json::mode::exactly_one), "");
  EXPECT_EQ(error_of(levels(9000, [](int level) { return level * 7919 / 13 % 3 == 0; }),
                     json::mode::exactly_one),
            "");
  EXPECT_EQ(error_of(nested(10001, "[", "]"), json::mode::exactly_one),
            "invalid character '[' exceeded max depth");
  EXPECT_EQ(error_of(std::string(1000000, '['), json::mode::first_value),
            "invalid character '[' exceeded max depth");
  EXPECT_EQ(error_of(levels(10001, [](int) { return true; }), json::mode::exactly_one),
            "invalid character '{' exceeded max depth");
}

TEST(json_reader, hands_over_top_level_members_in_order) {
  std::vector<json::member> seen;
  // The callback captures nothing and reaches the vector through the context pointer, so seen must
  // outlive the read.
  json::read_options options{
      .members = {.on_member =
                      [](void* context, const json::member& m) {
                        static_cast<std::vector<json::member>*>(context)->push_back(m);
                      },
                  .context = &seen}};
  // The input mixes what a caller must be able to rely on: a repeated name is reported both times,
  // the nested "c" is not reported at all, and values come as raw text, with quotes and escapes
  // kept. The document's value leaves out the blank before it and the text after it.
  auto [doc, error] =
      json::read(R"( {"a" : 1, "b":[1,{"c":2}], "a":"x\"y", "n":null, "t":{}} trailing)",
                 json::mode::first_value, options);
  ASSERT_FALSE(error);
  EXPECT_EQ(doc.top_kind, json::kind::object);
  EXPECT_EQ(doc.value, R"({"a" : 1, "b":[1,{"c":2}], "a":"x\"y", "n":null, "t":{}})");
  // Has to stop the test on a wrong count, since the loop below indexes expected by the size of
  // seen.
  ASSERT_EQ(seen.size(), 5u);
  const std::vector<std::tuple<std::string, std::string, json::kind>> expected = {
      {"a", "1", json::kind::number},
      {"b", R"([1,{"c":2}])", json::kind::array},
      {"a", R"("x\"y")", json::kind::string},
      {"n", "null", json::kind::null},
      {"t", "{}", json::kind::object}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].name, std::get<0>(expected[i]));
    EXPECT_EQ(seen[i].value, std::get<1>(expected[i]));
    EXPECT_EQ(seen[i].value_kind, std::get<2>(expected[i]));
  }
}

// Numbers near the limits of a double: found out of range anywhere in a document, and converted
// on their own. The same in every locale.
void check_number_range() {
  // The second string is the number expected in out_of_range, spelled as in the input, or "" when
  // all fit. Where several overflow, the first in the text is named: -1E309 inside the array, not
  // the later 1e999. Numbers too small for a double are no overflow, so 1e-400 passes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"exp":1e400})", "1e400"},
      {R"({"a":[1,{"b":-1E309}],"c":1e999})", "-1E309"},
      {R"({"a":1e-400,"b":1.7976931348623157e308})", ""},
      {"{\"a\":" + std::string(400, '9') + "}", std::string(400, '9')},
      {"{\"a\":" + std::string(300, '9') + "}", ""},
      {R"({"a":[0.5e-400,-2.5E+309]})", "-2.5E+309"},
  };
  for (const auto& [input, number] : cases) {
    SCOPED_TRACE(input);
    auto [doc, error] = json::read(input, json::mode::exactly_one, {.check_number_range = true});
    // A number out of range is no syntax error: the read succeeds and the finding is reported in
    // the document.
    ASSERT_FALSE(error);
    EXPECT_EQ(doc.out_of_range, number);
  }

  struct number_case {
    std::string number;
    double value;       // compared bit for bit, so -0 is not 0
    std::string error;  // empty: converted
  };
  // A one with 400 zeros, times 10^-50, is 10^350: it overflows although its exponent is negative,
  // so the exponent alone cannot decide.
  const std::string ten_to_350 = "1" + std::string(400, '0') + ".5e-50";
  // The rows sit on both sides of each limit. 0.0000000001e330 is 10^320 and overflows, while
  // 0.00000000001e-320 is 10^-331 and becomes 0. 2.4703282292062328e-324 lies just above half the
  // smallest denormal and so rounds up to it. Underflow keeps its sign: -2.5e-400 gives -0.
  const std::vector<number_case> numbers = {
      {"1e400", 0, "cannot unmarshal number 1e400 into claims of type float64"},
      {"-1.5E+309", 0, "cannot unmarshal number -1.5E+309 into claims of type float64"},
      {"1.7976931348623159e308", 0,
       "cannot unmarshal number 1.7976931348623159e308 into claims of type float64"},
      {"0.0000000001e330", 0,
       "cannot unmarshal number 0.0000000001e330 into claims of type float64"},
      {ten_to_350, 0, "cannot unmarshal number " + ten_to_350 + " into claims of type float64"},
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), ""},
      {"1e-400", 0.0, ""},
      {"-2.5e-400", -0.0, ""},
      {"0.00000000001e-320", 0.0, ""},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min(), ""},
      {"0.1", 0.1, ""},
      {"1.5", 1.5, ""},
      {"-12.75e1", -127.5, ""},
      {"123456789012345678", 123456789012345678.0, ""},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE("number: " + c.number);
    // The second argument appears in the error text as the place the number was meant for.
    auto [value, error] = json::to_double(c.number, "claims");
    EXPECT_EQ(error ? error->text : "", c.error);
    // The value is checked only after a conversion that succeeded; the zeros in the refused rows
    // are placeholders.
    if (!error) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(c.value));
    }
  }
}

// Makes LC_NUMERIC a locale whose decimal point is a comma: an installed one, or else one built
// with localedef in a temporary folder. False when neither can be had.
bool use_decimal_comma_locale() {
  // The names differ between systems, and setlocale returns null for one it does not know, leaving
  // the locale as it was. The first that succeeds stays in force for the whole process after the
  // return, so the caller has to undo it.
  for (const char* name :
       {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de-DE", "German_Germany.1252"})
    if (std::setlocale(LC_NUMERIC, name)) return true;
#ifndef _WIN32
  // The process id keeps test processes running at the same time out of each other's folder.
  const std::string folder =
      testing::TempDir() + "decimal_comma_locale." + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before localedef reads it. U+002C is the comma and U+002E the full stop.
  std::ofstream(folder + "/comma.def") << "LC_NUMERIC\n"
                                          "decimal_point \"<U002C>\"\n"
                                          "thousands_sep \"<U002E>\"\n"
                                          "grouping 3;3\n"
                                          "END LC_NUMERIC\n";
  // localedef exits with 1 after warning about the categories left out; the locale is written.
  [[maybe_unused]] const int status = std::system(
      ("localedef -c -i '" + folder + "/comma.def' '" + folder + "/comma' >/dev/null 2>&1")
          .c_str());
  // LOCPATH makes setlocale look for "comma" in this folder. It is set only around that one call,
  // so later lookups and child processes do not see it.
  setenv("LOCPATH", folder.c_str(), 1);
  // Whether the locale loads decides the outcome, not localedef's exit status.
  const bool loaded = std::setlocale(LC_NUMERIC, "comma") != nullptr;
  unsetenv("LOCPATH");
  std::filesystem::remove_all(folder);  // a loaded locale no longer needs its files
  if (loaded) return true;
#endif
  return false;
}

TEST(json_reader, finds_numbers_that_overflow_a_double_anywhere) { check_number_range(); }

// The C library reads "1.5" as 1 where the decimal point is a comma; the reader must not.
TEST(json_reader, reads_numbers_alike_where_the_decimal_point_is_a_comma) {
  // Skipping comes before the guard below is created, which is fine because no locale was changed
  // in that case.
  if (!use_decimal_comma_locale()) GTEST_SKIP() << "no locale with a decimal comma could be had";
  // A destructor does the restoring so that it also happens when the assertion below returns
  // early; otherwise later tests would run with the decimal comma.
  struct back_to_c {
    ~back_to_c() { std::setlocale(LC_NUMERIC, "C"); }
  } restore;
  // Without this, a locale that loads but keeps the point would let the test pass while proving
  // nothing.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  check_number_range();
}

TEST(json_reader, unescapes_strings_and_replaces_what_is_not_utf8) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "abc"},
      {R"(a\"b\\c\/d)", "a\"b\\c/d"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\ud83d)", fffd},
      {R"(\ude00\ud83d)", fffd + fffd},
      {R"(\udc00\udc00)", fffd + fffd},
      // the first and the last pair; U+D7FF and U+E000 are no surrogates
      {R"(\ud800\udc00\udbff\udfff)", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {R"(\ud7ff\ud83d\ue000)", "\xed\x9f\xbf" + fffd + "\xee\x80\x80"},
      {R"(\ud83dx)", fffd + "x"},
      {R"(\ud83d\u0041)", fffd + "A"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xffz", "a" + fffd + "z"},
      {"\xed\xa0\x80", fffd + fffd + fffd},             // an encoded surrogate
      {"\xc0\x80", fffd + fffd},                        // an overlong form
      {"\xe2\x82", fffd + fffd},                        // cut short
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      // the bounds of each lead byte's second byte, and of the bytes after it
      {"\xe0\xa0\x80\xef\xbf\xbf", "\xe0\xa0\x80\xef\xbf\xbf"},
      {"\xe0\x9f\xbf", fffd + fffd + fffd},  // an overlong form
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"\xf3\xbf\xbf\xbf", "\xf3\xbf\xbf\xbf"},
      {"\xc2\x7f", fffd + "\x7f"},
      {"\xe2\x82\x41", fffd + fffd + "A"},
      {"\xe2\x82\xc0", fffd + fffd + fffd},
      // a high surrogate followed by six bytes that read as a low one but for the "\u"
      {R"(\ud83d\ndc00)", fffd + "\ndc00"},
      {R"(\ud83dxudc00)", fffd + "xudc00"},
  };
  for (const auto& [raw, decoded] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(json::unescape(raw), decoded);
  }
  EXPECT_TRUE(json::is_plain("abc"));
  EXPECT_FALSE(json::is_plain(R"(a\nb)"));
  EXPECT_FALSE(json::is_plain("\xc3\xa9"));
}

TEST(json_reader, matches_member_names_under_simple_case_folding) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"token", true},
      {"Token", true},
      {"TOKEN", true},
      {"tOkEn", true},
      {"to\xe2\x84\xaa"
       "en",
       true},  // KELVIN SIGN
      {R"(to\u212Aen)", true},
      {R"(t\u006fken)", true},
      {"tokens", false},
      {"toke", false},
      {"", false},
      {"t\xc3\xb6ken", false},
      {"to\xe2\x84\xaa", false},
      {"token\xff", false},
      {"t\xffken", false},
  };
  for (const auto& [raw, matches] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(json::name_equals_fold(raw, "token"), matches);
  }
  EXPECT_TRUE(json::name_equals_fold("\xc5\xbf", "s"));  // LATIN SMALL LETTER LONG S
  EXPECT_TRUE(json::name_equals(R"(\u0075ser)", "user"));
  EXPECT_FALSE(json::name_equals("User", "user"));
}

// JSONTestSuite: every y_ file is accepted, every n_ file refused, and i_ files get an answer.
TEST(json_reader, json_test_suite) {
  const auto folder = test_support::corpora() / "jsontestsuite" / "test_parsing";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string text = test_support::read_file(entry.path());
    SCOPED_TRACE(name);
    // The range check is on here as well, and must not turn an accepted file into a refused one.
    auto [doc, error] = json::read(text, json::mode::exactly_one, {.check_number_range = true});
    // Names with neither prefix get no expectation: for those it is enough that the read returns.
    if (name.starts_with("y_")) {
      EXPECT_FALSE(error) << error->text;
    } else if (name.starts_with("n_")) {
      EXPECT_TRUE(error);
    }
    ++files;
  }
  // Guards against a folder that is empty or only partly there, where the loop would pass with
  // little or nothing checked.
  EXPECT_GT(files, 300);
}

}  // namespace
