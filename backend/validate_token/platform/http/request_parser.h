#pragma once
// Parsing requests: Beast's parser reporting into a plain record, the request limits, and the
// check for folded header lines.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// A request body longer than this is refused with 413 and the connection closed.
inline constexpr std::size_t max_body_bytes = 1 << 20;
// A request line plus header fields longer than this is refused with 431 and the connection
// closed.
inline constexpr std::size_t max_head_bytes = 64 << 10;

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

// Beast's request parser reporting into an incoming_request. It refuses a request without
// exactly one Host field (HTTP/1.1) and a transfer coding other than a final "chunked".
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

// Clears `in` for the next request and starts a parser into it, with the limits above.
request_parser& start_parsing(std::optional<request_parser>& parser, incoming_request& in);

// Whether `head`, bytes of a request head, holds a folded header line (one that begins with a
// blank, continuing the line before it). `at_line_start`: the bytes follow a line already
// taken. Scans up to the empty line that ends the head.
bool has_obs_fold(std::string_view head, bool at_line_start);

}  // namespace platform::http
