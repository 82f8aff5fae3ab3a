#pragma once
// Exact-path routing of requests to handlers, whatever the method.

#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// One request as a handler sees it. The views stay valid for the handler's call only.
struct request {
  std::string_view method;  // as sent, e.g. "GET"
  std::string_view path;    // the target without its query string
  std::string_view body;    // the whole body, de-chunked
};

// What a handler answers. The server hands every handler a cleared response whose body buffer
// is reused between the requests of a connection, so appending to it allocates rarely.
struct response {
  unsigned status = 200;
  std::string body;
};

// Handlers run concurrently on the server's threads, so they keep no state of their own
// without a lock. One that throws ends its request with 500 (connection.h: feed), not the
// connection or the server.
using handler = void (*)(response&, const request&);

// One route: requests whose path is exactly `path` go to `fn`.
struct route {
  std::string path;
  handler fn = nullptr;
};

// The routes of a server, filled by add_route before serving and only read after, so every
// loop thread shares one. Each path has one route at most.
struct router {
  std::vector<route> routes;
};

// Registers `fn` for requests whose path is exactly `path` (case-sensitive, any method), in
// place of the handler registered for that path before, if any.
void add_route(router& r, std::string path, handler fn);

// Runs the handler registered for req.path, or answers 404 with its text (server_texts.h).
void dispatch(const router& r, response& res, const request& req);

// Writes to `path` the path of a request target: the part before any "?", its percent-escapes
// decoded ("/a%20b?x=1" gives "/a b"). An absolute-form target ("http://host/a") gives its
// path ("/a", or "/" when it has none). Returns false for a malformed target: one that does
// not start with "/" (nor is absolute-form), or holds a "%" not followed by two hex digits.
[[nodiscard]] bool target_path(std::string_view target, std::string& path);

}  // namespace platform::http
