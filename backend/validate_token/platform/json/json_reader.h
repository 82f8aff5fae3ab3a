#pragma once
// A small JSON reader (RFC 8259). It checks the syntax of one whole value without recursion and
// hands the members of a top-level object to the caller as raw text, so callers decode only
// what they need (json_string.h). Error texts reach clients, so they are fixed here, byte for
// byte.

#include <string>
#include <string_view>

#include "platform/json/json_string.h"
#include "platform/result.h"

namespace platform::json {

enum class kind : unsigned char { null, boolean, number, string, array, object };

// The word kind-mismatch texts use for a kind: "null", "bool", "number", "string", "array",
// "object".
std::string_view kind_name(kind k);

enum class mode {
  // The first value of a byte stream: leading white space, one value, and whatever follows it
  // is left unread. Nothing but white space gives "EOF"; a value cut off gives
  // "unexpected EOF".
  first_value,
  // A byte string that holds exactly one value: only white space may follow it. Empty or
  // cut-off input gives "unexpected end of JSON input"; anything else after the value gives
  // "invalid character 'x' after top-level value".
  exactly_one,
};

// One member of a top-level object, as raw text.
struct member {
  std::string_view name;   // between its quotes, still escaped
  std::string_view value;  // the value's own text; a string keeps its quotes
  kind value_kind = kind::null;
};

// Receives the members of a top-level object in document order, duplicates included.
struct member_sink {
  void (*on_member)(void* context, const member& m) = nullptr;
  void* context = nullptr;
};

// How `read` reads: where the members of a top-level object go, and whether it looks for
// numbers out of range.
struct read_options {
  member_sink members;
  // Also find the first number anywhere in the value that does not fit a double.
  bool check_number_range = false;
};

// What `read` found: the kind of the value read and its text (a view into the text read, so
// valid as long as that is), and with check_number_range the first number that does not fit a
// double. Members of an object were handed to the sink as it read them.
struct document {
  kind top_kind = kind::null;
  std::string_view value;         // the text of the whole value
  std::string_view out_of_range;  // with check_number_range: the first number too large, or empty
};

// Reads one value from `text` in mode `m`, checking the syntax of all of it before the caller
// sees any member. Syntax errors read "invalid character " + the character in single quotes +
// " " + where the reader was (e.g. "looking for beginning of value"); nesting deeper than 10000
// is refused with "invalid character '[' exceeded max depth". Never throws; any input gets an
// answer.
result<document> read(std::string_view text, mode m, const read_options& options = {});

// The text of a kind mismatch: "cannot unmarshal <found> into <target> of type <expected>".
std::string kind_mismatch(std::string_view found, std::string_view target,
                          std::string_view expected);

// The value of a number text whose syntax is already checked, rounded correctly. Fails with a
// kind mismatch naming the number when it does not fit a double.
result<double> to_double(std::string_view number, std::string_view target);

}  // namespace platform::json
