/*
 * Fetches an address with blocking calls and follows redirects by hand. Each round of the loop in
 * get() has parse_url take the current address apart and exchange() resolve, connect, send and
 * read over a new socket; a redirect status with a Location then makes resolve_reference work out
 * the next address. Failures inside a round carry the cause alone, and get() puts the address of
 * that round in front. The io_context is never run, since only synchronous operations use it.
 */
#include "platform/http/client/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <exception>
#include <optional>

#include "platform/http/client/url.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr int max_redirects = 10;
// A response head longer than this is refused; the body is not limited.
constexpr std::uint32_t max_response_head_bytes = 1 << 20;

// Lowers an ASCII capital at the start so the text reads on after a colon: "Connection refused"
// becomes "connection refused".
std::string os_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The brackets keep the colons of an IPv6 address apart from the one before the port: ::1 with
// port 80 gives "[::1]:80".
std::string endpoint_text(const tcp::endpoint& e) {
  std::string host = e.address().to_string();
  if (e.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(e.port());
}

// Other 3xx statuses, such as 304, count as final answers and go back to the caller.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct answer {
  unsigned status = 0;
  std::string location;
  process::secret_bytes body;
};

// One GET exchange over a fresh connection; the failure is the cause only.
result<answer> exchange(asio::io_context& io, const url& a) {
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(a.host, a.port, ec);
  if (ec) return {.error = fail("dial tcp: lookup " + a.host + ": " + os_text(ec))};
  if (endpoints.empty()) return {.error = fail("dial tcp: lookup " + a.host + ": no such host")};

  tcp::socket socket(io);
  std::optional<std::string> first_error;
  bool connected = false;
  for (const auto& entry : endpoints) {
    tcp::endpoint e = entry.endpoint();
    boost::system::error_code close_ec;
    // A failed connect leaves the socket open for that address's family. connect() opens only a
    // closed socket, so without this an IPv4 address tried after an IPv6 one would fail.
    if (socket.is_open()) socket.close(close_ec);
    socket.connect(e, ec);
    if (!ec) {
      connected = true;
      break;
    }
    // Only the first failure is kept, so later addresses do not change the cause reported.
    if (!first_error) first_error = "dial tcp " + endpoint_text(e) + ": connect: " + os_text(ec);
  }
  // first_error is set here: the list was not empty, and each failed pass fills it.
  if (!connected) return {.error = fail(*first_error)};

  std::string request = "GET " + a.target + " HTTP/1.1\r\nHost: " + a.host_port + "\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return {.error = fail("write tcp: " + os_text(ec))};

  // The read buffer and the body both hold the answer's body, which may be the signing key:
  // their blocks, and those they grow out of, are wiped when freed. A body with a length is
  // reserved whole up front; a chunked one grows as it arrives.
  beast::basic_flat_buffer<process::wiping_allocator<char>> buffer;
  beast::http::response_parser<beast::http::vector_body<char, process::wiping_allocator<char>>>
      parser;
  parser.header_limit(max_response_head_bytes);
  // Lifts Beast's default body limit for responses.
  parser.body_limit(boost::none);
  beast::http::read(socket, buffer, parser, ec);
  // The server closed before sending a byte of the answer; partial_message below means it closed
  // midway.
  if (ec == beast::http::error::end_of_stream) return {.error = fail("EOF")};
  if (ec == beast::http::error::partial_message) return {.error = fail("unexpected EOF")};
  if (ec == asio::error::eof) return {.error = fail("unexpected EOF")};
  // Any other code in Beast's HTTP category is a parsing failure, including a head over the limit.
  // The two codes above share that category, so they must be tested first.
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
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  return {.value = std::move(out)};
}

}  // namespace

result<fetched> get(std::string_view url_text) {
  std::string address(url_text);
  try {
    asio::io_context io;
    for (int redirects = 0;; ++redirects) {
      auto [a, error] = parse_url(address);
      if (error) return {.error = fail("Get \"" + address + "\": " + error->text)};
      auto [got, exchange_error] = exchange(io, a);
      if (exchange_error)
        return {.error = fail("Get \"" + address + "\": " + exchange_error->text)};
      // A redirect status without a Location leaves nowhere to go, so it is returned like any
      // final status.
      if (!is_redirect(got.status) || got.location.empty()) {
        return {.value = fetched{got.status, std::move(got.body)}};
      }
      address = resolve_reference(address, got.location);
      // The tenth redirect is followed when redirects is 9. An eleventh request is thus still
      // sent, and only a redirect in its answer stops the loop, naming the address that was not
      // fetched.
      if (redirects == max_redirects) {
        return {.error = fail("Get \"" + address + "\": stopped after 10 redirects")};
      }
    }
  } catch (const std::exception& e) {
    return {.error = fail("Get \"" + address + "\": " + e.what())};
  }
}

}  // namespace platform::http
