/*
 * Answers from constants, so the result depends on no other state.
 */
#include "main/health_handler.h"

namespace service {

void health_handler(platform::http::response& res, const platform::http::request&) {
  res.status = 200;
  res.body.append("OK");
}

}  // namespace service
