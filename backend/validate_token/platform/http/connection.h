#pragma once
// The request handling of one server connection, without sockets: bytes received go in,
// response bytes and a "close" flag come out. The socket loop, the unit tests and the fuzz
// target all drive this same code.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace platform::http {

// A request body longer than this is refused with 413 and the connection closed.
inline constexpr std::size_t max_body_bytes = 1 << 20;
// A request line plus header fields longer than this is refused with 431 and the connection
// closed.
inline constexpr std::size_t max_head_bytes = 64 << 10;

// What a connection is waiting for, which decides the timeout that applies to it.
enum class waiting_for {
  next_request,  // no byte of the next request yet (idle keep-alive, or a fresh connection)
  head,          // some bytes of a request head, not all of it
  body,          // the head is in; the body is still arriving
};

// The fields of the request being received, kept across requests so their buffers are reused.
struct incoming_request {
  std::string method;
  std::string target;
  std::string body;
  std::string path;  // the decoded path of `target`
  int version = 11;
  int host_fields = 0;
  bool expect_continue = false;
  bool transfer_encoding = false;
  bool header_done = false;
  std::size_t head_bytes = 0;  // bytes of the head the parser has taken so far
};

// Beast's request parser reporting into an incoming_request.
class request_parser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit request_parser(incoming_request& into) : into_(&into) {}

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  incoming_request* into_;
};

// One connection's state. Buffers are kept between requests so that a connection in a steady
// state does not allocate.
struct connection_state {
  const router* routes = nullptr;
  boost::beast::flat_buffer input;  // received bytes not yet parsed
  std::string output;               // response bytes to send, in order
  bool close = false;               // once `output` is sent, close; no further input is processed
  waiting_for waiting = waiting_for::next_request;
  unsigned long long requests_answered = 0;

  incoming_request incoming;
  std::optional<request_parser> parser;
  response res;
};

// A connection serving `routes`, which must outlive it.
connection_state make_connection(const router& routes);

// Answers every complete request in `c.input` (consuming it) by appending its response to
// `c.output`, and sends "100 Continue" where a request asks for it before its body. Stops at
// the first request that is not complete, or when the connection must close (`c.close`).
// `now` (seconds since the Unix epoch) dates the responses.
void process(connection_state& c, std::time_t now);

// Appends `bytes` to the input and processes it: the whole sans-socket path in one call.
void feed(connection_state& c, std::string_view bytes, std::time_t now);

// The connection has been silent too long. Appends 408 and sets `close` when a request body
// was arriving and nothing else is queued for sending; otherwise only sets `close`.
void time_out(connection_state& c, std::time_t now);

// After the responses in `output` were sent: clears it and gives back memory that one large
// request made a buffer hold, so idle connections stay small.
void sent(connection_state& c);

// Writes the IMF-fixdate of `now` ("Sun, 06 Nov 1994 08:49:37 GMT", 29 characters) to `out`.
void format_http_date(std::time_t now, char (&out)[29]);

}  // namespace platform::http
