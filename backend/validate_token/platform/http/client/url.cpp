/*
 * Takes http addresses apart with plain string scanning and works out the absolute address a
 * reference names, with no I/O and no shared state. One path, parse_url, checks the scheme, cuts
 * the authority from the target and yields a url or a failure that names the cause. The other,
 * resolve_reference, splits base and reference into parts, picks each part from one of the two,
 * cleans the path and joins the result back into text. It validates nothing, so an address it
 * returns still has to go through parse_url. Both paths rely on the same scheme detection.
 */
#include "platform/http/client/url.h"

#include <optional>
#include <vector>

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

// Returns the scheme of `url` (lower-cased), or nothing when it has none.
std::optional<std::string> scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  // Only the first colon counts, and a "/" before it rules a scheme out: "/a:b" has none, while
  // "localhost:80" yields "localhost".
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return std::nullopt;
  }
  return text::to_lower(url.substr(0, colon));
}

// The five parts of a URI reference (RFC 3986, section 3); an absent part is not the same as
// an empty one ("?" has an empty query).
struct reference_parts {
  // All parts but the path are views into the text that was split, so that text must outlive them.
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

reference_parts split_reference(std::string_view text) {
  reference_parts p;
  if (auto scheme = scheme_of(text)) {
    p.scheme = text.substr(0, scheme->size());
    text.remove_prefix(scheme->size() + 1);
  }
  // The order of the cuts matters: a fragment may contain "?", and a query may contain "/", so
  // each is removed before the next separator is sought.
  if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    p.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (std::size_t question = text.find('?'); question != std::string_view::npos) {
    p.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    std::size_t slash = text.find('/');
    p.authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  p.path = std::string(text);
  return p;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // Dropping two characters leaves the slash that starts the next segment: "/./x" becomes
      // "/x".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Removes the last segment already written, with its slash. For "/a/b/../c", `out` goes from
      // "/a/b" to "/a" and ends as "/a/c"; with `out` empty, ".." has no effect.
      std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading slash moves along with its segment.
      std::size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// RFC 3986, section 5.2.3: a relative path against the base's directory.
std::string merge_paths(const reference_parts& base, std::string_view path) {
  // Appended rather than concatenated: GCC 12 at -O3 warns falsely about "/" + string.
  if (base.authority && base.path.empty()) return std::string("/").append(path);
  // Keeps the base up to its last slash: "/a/b" and "c" give "/a/c". Without a slash, npos + 1
  // wraps to 0 and nothing of the base is kept.
  return base.path.substr(0, base.path.rfind('/') + 1) + std::string(path);
}

std::string join(const reference_parts& p) {
  std::string out;
  if (p.scheme) out.append(*p.scheme).push_back(':');
  if (p.authority) out.append("//").append(*p.authority);
  out.append(p.path);
  if (p.query) out.append("?").append(*p.query);
  if (p.fragment) out.append("#").append(*p.fragment);
  return out;
}

}  // namespace

result<url> parse_url(std::string_view text) {
  auto scheme = scheme_of(text);
  if (!scheme) return {.error = fail("unsupported protocol scheme \"\"")};
  if (*scheme != "http") return {.error = fail("unsupported protocol scheme \"" + *scheme + "\"")};
  std::string_view rest = text.substr(scheme->size() + 1);
  if (rest.substr(0, 2) != "//") return {.error = fail("http: no Host in request URL")};
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  // Only the authority is searched, so an "@" in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return {.error = fail("user information in the address is not supported")};
  }
  url a;
  a.host_port = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {.error = fail("missing ']' in host")};
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return {.error = fail("invalid port \"" + std::string(after) + "\"")};
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return {.error = fail("http: no Host in request URL")};
  // Digits only, and at most 65535: the resolver would take a larger number modulo 65536.
  unsigned long number = 0;
  for (char c : port) {
    // Checking after each digit keeps `number` at 65535 or less before the next multiplication, so
    // a long digit string cannot overflow it.
    if (c < '0' || c > '9' || (number = number * 10 + static_cast<unsigned>(c - '0')) > 65535) {
      return {.error = fail("invalid port \":" + std::string(port) + "\" after host")};
    }
  }
  a.host = std::string(host);
  // An empty port passes the loop, so "host:" gets port 80 just as "host" does.
  a.port = port.empty() ? "80" : std::string(port);
  if (target.empty() || target.front() == '?') {
    a.target = std::string("/").append(target);
  } else {
    a.target = std::string(target);
  }
  return {.value = std::move(a)};
}

std::string resolve_reference(std::string_view base, std::string_view reference) {
  const reference_parts b = split_reference(base);
  const reference_parts r = split_reference(reference);
  reference_parts t;
  if (r.scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.authority) {
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      t.authority = b.authority;
      // An empty path keeps the base's path, and its query too unless the reference has one; a
      // bare "?" counts as having one and replaces the query with an empty one.
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        t.path = remove_dot_segments(r.path.front() == '/' ? std::string(r.path)
                                                           : merge_paths(b, r.path));
        t.query = r.query;
      }
    }
  }
  // The base's fragment is never inherited.
  t.fragment = r.fragment;
  return join(t);
}

}  // namespace platform::http
