#pragma once
// The request record of the token route.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace handlers {

struct token_to_validate {
  std::string Token;  // JSON member "token": the token in compact serialization
};

// Reads the first JSON value of `body` into a fresh record; whatever follows the value is left
// unread. The member "token" matches in any letter case (Unicode simple case folding), the last
// match wins, a null value leaves Token as it is, and a top-level null gives an empty record.
// Failures are the JSON reader's texts ("EOF", "unexpected EOF", "invalid character ...") or a
// kind mismatch such as "cannot unmarshal number into token_to_validate.token of type string".
platform::result<token_to_validate> read_token_to_validate(std::string_view body);

}  // namespace handlers
