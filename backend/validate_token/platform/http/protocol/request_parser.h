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
  std::size_t head_bytes = 0;  // bytes of the head the parser has taken so far

  // The line checks' place in the bytes the parser has not taken yet (see check_lines).
  std::size_t checked = 0;  // bytes at the front of those that were checked
  bool line_start = false;  // the last byte checked ended a line of the head
  bool head_ended = false;  // the empty line that ends the head was seen
  bool after_cr = false;    // the last byte checked of a chunked body's lines was a CR
  // Where in a chunked body the checks are, as its lines say: chunk data is skipped, and
  // nothing past the body's end (the next request) is looked at.
  enum class chunk_part : unsigned char {
    size_digits,    // a chunk-size line, in its digits
    size_rest,      // ... past them (an extension)
    data,           // chunk data
    data_end,       // the line end after it
    trailer_start,  // a trailer line, none of it yet
    trailer_cr,     // ... a CR alone so far: the empty line that ends the body, once its LF comes
    trailer_rest,   // ... more of it
    ended,          // past the body
  };
  chunk_part chunk_at = chunk_part::size_digits;
  std::uint32_t chunk_left = 0;  // the chunk's size, then its data bytes not checked yet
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

// Checks the line rules that Beast's parser leaves to us, over the bytes of `unparsed` (what
// the parser has not taken yet) that earlier calls have not seen: in a head, no folded header
// line (one that begins with a blank, continuing the line before it); in the chunk-size lines
// and trailer of a chunked body (`chunked_body`), no line ended by a bare LF, while chunk data
// and what follows the body are not lines of it. Returns false when a rule is broken. Each byte
// is looked at once, so a head that arrives a byte at a time costs no more than one that
// arrives whole. Call it before the parser takes bytes, so that it sees every one.
bool check_lines(incoming_request& in, std::string_view unparsed, bool chunked_body);

// The parser took `used` bytes from the front of what it had not taken.
void lines_taken(incoming_request& in, std::size_t used);

// The head is complete: the checks go on with the body's bytes.
void head_taken(incoming_request& in);

}  // namespace platform::http
