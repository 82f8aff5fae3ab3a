// GCC's sanitizer builds report a false "maybe uninitialized" inside Beast's parser
// (boost::optional in basic_parser::do_field), instantiated in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "platform/http/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <exception>
#include <optional>

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// get makes at most eleven requests: the first one and ten followed redirects.
constexpr int max_redirects = 10;
// A response head longer than this is refused; the body is not limited.
constexpr std::uint32_t max_response_head_bytes = 1 << 20;

// An absolute http address taken apart.
struct address {
  std::string host;       // without brackets for IPv6 literals
  std::string host_port;  // as in the Host field: "host" or "host:port"
  std::string port;
  std::string target;  // path and query, at least "/"
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns the scheme of `url` (lower-cased), or nothing when it has none.
std::optional<std::string> scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // A character that no scheme may hold before the colon means there is no scheme, so "a/b:c"
  // counts as a relative path. Digits and "+", "-", "." are accepted only after the first
  // character.
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return std::nullopt;
  }
  return lower(url.substr(0, colon));
}

result<address> parse_url(std::string_view url) {
  auto scheme = scheme_of(url);
  if (!scheme) return {.error = fail("unsupported protocol scheme \"\"")};
  if (*scheme != "http") return {.error = fail("unsupported protocol scheme \"" + *scheme + "\"")};
  // Lower-casing keeps the length, so the scheme's size also fits the original text; the extra one
  // skips the colon.
  std::string_view rest = url.substr(scheme->size() + 1);
  if (rest.substr(0, 2) != "//") return {.error = fail("http: no Host in request URL")};
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // A fragment is not sent to the server, so it is dropped before the target is built.
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  if (authority.find('@') != std::string_view::npos) {
    return {.error = fail("user information in the address is not supported")};
  }
  address a;
  a.host_port = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because the colons inside an IPv6 literal do not separate a port.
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
  // Also catches an authority such as ":80", which has a port but no host.
  if (host.empty()) return {.error = fail("http: no Host in request URL")};
  for (char c : port) {
    if (c < '0' || c > '9') {
      return {.error = fail("invalid port \":" + std::string(port) + "\" after host")};
    }
  }
  a.host = std::string(host);
  // "host" and "host:" both end up with port 80.
  a.port = port.empty() ? "80" : std::string(port);
  if (target.empty() || target.front() == '?') {
    a.target = "/" + std::string(target);
  } else {
    a.target = std::string(target);
  }
  return {.value = std::move(a)};
}

// The address a Location field points to, seen from `base`.
std::string resolve_location(std::string_view base, std::string_view location) {
  if (scheme_of(location)) return std::string(location);
  std::string_view scheme_end = "://";
  std::size_t authority_start = base.find(scheme_end) + scheme_end.size();
  std::size_t path_start = base.find_first_of("/?#", authority_start);
  std::string_view origin = base.substr(0, path_start);
  // Only the scheme and its colon are kept from the base, since `location` brings its own "//" and
  // host.
  if (location.substr(0, 2) == "//")
    return std::string(base.substr(0, authority_start - 2)) + std::string(location);
  if (!location.empty() && location.front() == '/')
    return std::string(origin) + std::string(location);

  std::string_view base_path =
      path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
  base_path = base_path.substr(0, base_path.find_first_of("?#"));
  if (base_path.empty()) base_path = "/";
  if (location.empty()) return std::string(origin) + std::string(base_path);
  if (location.front() == '?' || location.front() == '#') {
    return std::string(origin) + std::string(base_path) + std::string(location);
  }
  // Merge with the base's directory, then remove "." and ".." segments.
  std::string merged =
      std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(location);
  std::string_view path = merged;
  std::string_view suffix;
  if (std::size_t q = path.find_first_of("?#"); q != std::string_view::npos) {
    suffix = path.substr(q);
    path = path.substr(0, q);
  }
  // With base path "/a/b/c" and location "../d?x", the merged text is "/a/b/../d?x"; the segments
  // left are "a" and "d", and the result ends in "/a/d?x".
  std::vector<std::string_view> segments;
  std::size_t pos = 1;
  bool trailing_slash = false;
  // The bound includes the end so that a path ending in a slash yields one last empty segment,
  // which writes that slash back.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    std::string_view segment =
        path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    bool last = next == std::string_view::npos;
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so the path never climbs above the root.
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else if (segment == ".") {
      trailing_slash = last;
    } else {
      segments.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    pos = next + 1;
  }
  std::string out(origin);
  for (std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  // A final "." or ".." names a directory: "/a/b/.." becomes "/a/".
  if (trailing_slash || segments.empty()) out.push_back('/');
  out.append(suffix);
  return out;
}

std::string os_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string endpoint_text(const tcp::endpoint& e) {
  std::string host = e.address().to_string();
  // Brackets keep the port apart from the address's own colons, as in "[::1]:80".
  if (e.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(e.port());
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct answer {
  unsigned status = 0;
  std::string location;
  std::string body;
};

// One GET exchange over a fresh connection; the failure is the cause only.
result<answer> exchange(asio::io_context& io, const address& a) {
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(a.host, a.port, ec);
  if (ec) return {.error = fail("dial tcp: lookup " + a.host + ": " + os_text(ec))};
  // Ensures the loop below runs at least once, so first_error is set whenever no connection
  // succeeds.
  if (endpoints.empty()) return {.error = fail("dial tcp: lookup " + a.host + ": no such host")};

  tcp::socket socket(io);
  std::optional<std::string> first_error;
  bool connected = false;
  for (const auto& entry : endpoints) {
    tcp::endpoint e = entry.endpoint();
    boost::system::error_code close_ec;
    // A failed connect leaves the socket open; closing it lets the next connect open it afresh for
    // that endpoint's address family.
    if (socket.is_open()) socket.close(close_ec);
    socket.connect(e, ec);
    if (!ec) {
      connected = true;
      break;
    }
    // Later endpoints are still tried, but if all fail the first cause is the one reported.
    if (!first_error) first_error = "dial tcp " + endpoint_text(e) + ": connect: " + os_text(ec);
  }
  if (!connected) return {.error = fail(*first_error)};

  std::string request = "GET " + a.target + " HTTP/1.1\r\nHost: " + a.host_port + "\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return {.error = fail("write tcp: " + os_text(ec))};

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  // Both limits are set because Beast's defaults are tighter and would refuse a large head or
  // body.
  parser.header_limit(max_response_head_bytes);
  parser.body_limit(boost::none);
  beast::http::read(socket, buffer, parser, ec);
  // The connection closed before any byte of the response arrived. This and the next check must
  // precede the category check, which would otherwise report both as malformed responses.
  if (ec == beast::http::error::end_of_stream) return {.error = fail("EOF")};
  if (ec == beast::http::error::partial_message) return {.error = fail("unexpected EOF")};
  if (ec == asio::error::eof) return {.error = fail("unexpected EOF")};
  // need_more serves only to obtain Beast's HTTP error category; any other error in it means the
  // bytes could not be parsed.
  if (ec &&
      ec.category() == beast::http::make_error_code(beast::http::error::need_more).category()) {
    return {.error = fail("malformed HTTP response: " + ec.message())};
  }
  if (ec) return {.error = fail("read tcp: " + os_text(ec))};

  auto& message = parser.get();
  answer out;
  out.status = message.result_int();
  if (auto it = message.find(beast::http::field::location); it != message.end()) {
    out.location = std::string(it->value());
  }
  out.body = std::move(message.body());
  // The response is complete by now, so a failing shutdown does not affect the result.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  return {.value = std::move(out)};
}

}  // namespace

result<fetched> get(std::string_view url_text) {
  // Holds the address of the current hop, so failures name the one being fetched. It is declared
  // outside the try block so that the handler can name it too.
  std::string url(url_text);
  try {
    asio::io_context io;
    for (int redirects = 0;; ++redirects) {
      auto [a, error] = parse_url(url);
      if (error) return {.error = fail("Get \"" + url + "\": " + error->text)};
      auto [got, exchange_error] = exchange(io, a);
      if (exchange_error) return {.error = fail("Get \"" + url + "\": " + exchange_error->text)};
      // A redirect status without a Location leaves nowhere to go, so it is returned as an
      // ordinary answer, as is a status such as 304.
      if (!is_redirect(got.status) || got.location.empty()) {
        return {.value = fetched{got.status, std::move(got.body)}};
      }
      // Replaced before the limit check, so the failure names the next address, which was not
      // fetched. A Location with another scheme, such as https, fails in parse_url on the next
      // round.
      url = resolve_location(url, got.location);
      if (redirects == max_redirects) {
        return {.error = fail("Get \"" + url + "\": stopped after 10 redirects")};
      }
    }
  } catch (const std::exception& e) {
    return {.error = fail("Get \"" + url + "\": " + e.what())};
  }
}

}  // namespace platform::http
