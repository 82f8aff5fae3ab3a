#pragma once
// The handler of "/healthz".

#include "platform/http/protocol/router.h"

namespace service {

// Answers 200 with the two bytes "OK" to every method; reads nothing from the request.
void health_handler(platform::http::response& res, const platform::http::request& req);

}  // namespace service
