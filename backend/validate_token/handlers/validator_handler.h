#pragma once
// The handler of "/validate_token".

#include "platform/http/protocol/router.h"

namespace handlers {

// Reads the token from the request body and answers, for any method: 200 with the user name as
// the whole body; 400 "JSON format is invalid" followed directly by the JSON reader's text; or
// 401 "Token invalid" followed directly by the verification failure's text.
void validator_handler(platform::http::response& res, const platform::http::request& req);

}  // namespace handlers
