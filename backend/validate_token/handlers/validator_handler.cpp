/*
 * Runs a request through two stages, reading the body and then verifying the token, where the
 * first failure sets the status and returns. An absent or null token reaches verification as an
 * empty string.
 */
#include "handlers/validator_handler.h"

#include "handlers/token_to_validate.h"
#include "verification/validate_token.h"

namespace handlers {

void validator_handler(platform::http::response& res, const platform::http::request& req) {
  auto [record, read_error] = read_token_to_validate(req.body);
  if (read_error) {
    res.status = 400;
    res.body.append("JSON format is invalid").append(read_error->text);
    return;
  }
  auto [user, failure] = verification::validate_token(record.Token);
  if (failure) {
    res.status = 401;
    res.body.append("Token invalid").append(failure->text);
    return;
  }
  res.status = 200;
  res.body.append(user);
}

}  // namespace handlers
