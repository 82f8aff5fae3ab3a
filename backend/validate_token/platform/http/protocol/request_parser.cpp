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
  into_->header_done = true;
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
  in.header_done = false;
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
bool check_lines(incoming_request& in, std::string_view unparsed, bool chunked_body) {
  for (std::size_t i = in.checked; i < unparsed.size(); ++i) {
    const char ch = unparsed[i];
    if (chunked_body) {
      if (ch == '\n' && !in.after_cr) return false;
      in.after_cr = ch == '\r';
      continue;
    }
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
  if (used < in.checked) {
    // The checks go on after bytes checked and not taken yet: the CR of a line end among them
    // still stands before its LF.
    in.checked -= used;
    return;
  }
  // What precedes the untaken bytes now is a byte the parser took, not one checked: the last
  // byte of chunk data may well be a CR.
  in.checked = 0;
  in.after_cr = false;
}

void head_taken(incoming_request& in) {
  in.checked = 0;
  in.after_cr = false;
}

}  // namespace platform::http
