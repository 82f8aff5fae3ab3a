#include "platform/http/protocol/request_parser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace platform::http {

void request_parser::on_request_impl(boost::beast::http::verb, string_view method,
                                     string_view target, int version, error_code&) {
  into_->method.assign(method.data(), method.size());
  into_->target.assign(target.data(), target.size());
  into_->version = version;
}

void request_parser::on_field_impl(boost::beast::http::field name, string_view, string_view value,
                                   error_code&) {
  using boost::beast::http::field;
  if (name == field::host) {
    ++into_->host_fields;
  } else if (name == field::expect) {
    into_->expect_continue = boost::beast::iequals(value, "100-continue");
  } else if (name == field::transfer_encoding) {
    into_->transfer_encoding = true;
  }
}

void request_parser::on_header_impl(error_code& ec) {
  // HTTP/1.1 requires exactly one Host field.
  if (into_->version >= 11 && into_->host_fields != 1) {
    ec = boost::beast::http::error::bad_field;
    return;
  }
  // A transfer coding other than a final "chunked" leaves the body's end unknown.
  if (into_->transfer_encoding && !chunked()) ec = boost::beast::http::error::bad_transfer_encoding;
}

void request_parser::on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code&) {
  // Reserved whole, so the body is never copied as it grows. A large reservation is mapped
  // on its own by the allocator, and its pages take memory only as the bytes arrive.
  if (length && *length <= max_body_bytes) into_->body.reserve(static_cast<std::size_t>(*length));
}

std::size_t request_parser::on_body_impl(string_view body, error_code&) {
  into_->body.append(body.data(), body.size());
  return body.size();
}

std::size_t request_parser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  into_->body.append(body.data(), body.size());
  return body.size();
}

request_parser& start_parsing(std::optional<request_parser>& parser, incoming_request& in) {
  in.method.clear();
  in.target.clear();
  in.body.clear();
  in.version = 11;
  in.host_fields = 0;
  in.expect_continue = false;
  in.transfer_encoding = false;
  in.head_bytes = 0;
  in.checked = 0;
  in.line_start = false;
  in.head_ended = false;
  in.after_cr = false;
  request_parser& p = parser.emplace(in);
  p.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  p.body_limit(max_body_bytes);
  // Not eager: the call that completes the head stops there, so its byte count is the
  // head's size. Beast's own limit counts the request line apart from the fields.
  p.eager(false);
  return p;
}

// A folded line is refused rather than joined, and a bare LF in a chunked body's lines rather
// than waited past: a proxy in front of us may read the same bytes otherwise, which is how
// requests are smuggled.
namespace {

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The lines of a chunked body: chunk-size lines, the line end after each chunk's data, and the
// trailer up to the empty line that ends the body.
bool check_chunked_lines(incoming_request& in, std::string_view unparsed) {
  using part = incoming_request::chunk_part;
  std::size_t i = in.checked;
  while (i < unparsed.size() && in.chunk_at != part::ended) {
    if (in.chunk_at == part::data) {
      const auto n =
          static_cast<std::uint32_t>(std::min<std::size_t>(in.chunk_left, unparsed.size() - i));
      i += n;
      in.chunk_left -= n;
      if (in.chunk_left == 0) in.chunk_at = part::data_end;
      continue;
    }
    const char ch = unparsed[i++];
    if (ch == '\n') {
      if (!in.after_cr) return false;
      in.after_cr = false;
      switch (in.chunk_at) {
        case part::size_digits:
        case part::size_rest:
          in.chunk_at = in.chunk_left > 0 ? part::data : part::trailer_start;
          break;
        case part::data_end:
          in.chunk_at = part::size_digits;
          break;
        case part::trailer_cr:
          in.chunk_at = part::ended;
          break;
        default:
          in.chunk_at = part::trailer_start;
          break;
      }
      continue;
    }
    if (in.chunk_at == part::size_digits) {
      const int digit = hex_digit(ch);
      // A size past any body we take is refused by the parser: it need not be exact here.
      if (digit < 0) {
        in.chunk_at = part::size_rest;
      } else if (in.chunk_left < (std::uint32_t{1} << 27)) {
        in.chunk_left = in.chunk_left * 16 + static_cast<std::uint32_t>(digit);
      }
    } else if (in.chunk_at == part::trailer_start) {
      in.chunk_at = ch == '\r' ? part::trailer_cr : part::trailer_rest;
    } else if (in.chunk_at == part::trailer_cr) {
      in.chunk_at = part::trailer_rest;
    }
    in.after_cr = ch == '\r';
  }
  in.checked = i;
  return true;
}

}  // namespace

bool check_lines(incoming_request& in, std::string_view unparsed, bool chunked_body) {
  if (chunked_body) return check_chunked_lines(in, unparsed);
  for (std::size_t i = in.checked; i < unparsed.size(); ++i) {
    const char ch = unparsed[i];
    if (in.head_ended) break;
    if (in.line_start) {
      if (ch == ' ' || ch == '\t') return false;
      if (ch == '\r' || ch == '\n') in.head_ended = true;
    }
    in.line_start = ch == '\n';
  }
  in.checked = unparsed.size();
  return true;
}

void lines_taken(incoming_request& in, std::size_t used) {
  // The checks see every byte before the parser takes it: they go on where they were.
  in.checked -= std::min(used, in.checked);
}

void head_taken(incoming_request& in) {
  in.checked = 0;
  in.after_cr = false;
  in.chunk_at = incoming_request::chunk_part::size_digits;
  in.chunk_left = 0;
}

}  // namespace platform::http
