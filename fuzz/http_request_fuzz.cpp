// Raw bytes into the server's request handling, in process: the input arrives in two pieces
// (the first byte chooses where it splits) and is answered by the real routes. Nothing may
// crash, and whatever is answered must begin with a status line; the connection then times
// out, which must not crash either.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handlers/validator_handler.h"
#include "platform/http/protocol/connection.h"
#include "verification/validate_token.h"

namespace http = platform::http;

namespace {

void health(http::response& res, const http::request&) { res.body.append("OK"); }

const http::router& routes() {
  static const http::router r = [] {
    verification::set_key(verification::make_signing_key("fuzz key").value);
    http::router r;
    http::add_route(r, "/healthz", health);
    http::add_route(r, "/validate_token", handlers::validator_handler);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = std::min<std::size_t>(data[0] * 4, input.size());
  http::connection_state c = http::make_connection(routes());
  http::feed(c, input.substr(0, split), 1700000000);
  if (!c.close) http::feed(c, input.substr(split), 1700000000);
  if (!c.output.empty() && !c.output.starts_with("HTTP/1.1 ")) std::abort();
  http::time_out(c, 1700000100);
  return 0;
}
