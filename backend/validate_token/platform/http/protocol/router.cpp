/*
 * Maps a request's path to its handler. target_path first turns the raw target into a decoded
 * path, then dispatch scans the routes for an exact match, and add_route keeps those paths unique.
 */
#include "platform/http/protocol/router.h"

#include <utility>

#include "platform/http/protocol/server_texts.h"
#include "platform/text/ascii.h"

namespace platform::http {
namespace {}  // namespace

void add_route(router& r, std::string path, handler fn) {
  for (route& existing : r.routes) {
    if (existing.path == path) {
      existing.fn = fn;
      return;
    }
  }
  r.routes.push_back(route{std::move(path), fn});
}

void dispatch(const router& r, response& res, const request& req) {
  for (const route& candidate : r.routes) {
    // A route whose handler is null counts as absent and ends in the 404 below.
    if (candidate.path == req.path && candidate.fn != nullptr) {
      candidate.fn(res, req);
      return;
    }
  }
  res.status = 404;
  res.body.assign(server_text(404));
}

bool target_path(std::string_view target, std::string& path) {
  path.clear();
  // A proxy-style absolute-form target names the same resource as its path.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (text::starts_with_no_case(target, scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos || rest[slash] == '?') {
        path.push_back('/');
        return true;
      }
      target = rest.substr(slash);
      break;
    }
  }
  if (target.empty() || target.front() != '/') return false;
  // The query is cut before decoding, so an escaped "%3F" stays part of the path.
  std::size_t end = target.find('?');
  if (end != std::string_view::npos) target = target.substr(0, end);
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c != '%') {
      path.push_back(c);
      continue;
    }
    // Both digits must lie inside the target. Decoding is a single pass: "%2541" gives "%41", not
    // "A".
    if (i + 2 >= target.size()) return false;
    int high = text::hex_value(target[i + 1]);
    int low = text::hex_value(target[i + 2]);
    if (high < 0 || low < 0) return false;
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace platform::http
