// GCC's sanitizer builds report a false "maybe uninitialized" inside Beast's parser
// (boost::optional in basic_parser::do_field), instantiated in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "platform/http/request_parser.h"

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
  request_parser& p = parser.emplace(in);
  p.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  p.body_limit(max_body_bytes);
  // Not eager: the call that completes the head stops there, so its byte count is the
  // head's size. Beast's own limit counts the request line apart from the fields.
  p.eager(false);
  return p;
}

// A folded line is refused rather than joined: a proxy in front of us may read the same bytes
// otherwise, which is how requests are smuggled.
bool has_obs_fold(std::string_view head, bool at_line_start) {
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  if (at_line_start && !head.empty() && blank(head[0])) return true;
  for (std::size_t i = head.find('\n'); i != head.npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (blank(head[i + 1])) return true;
    if (head[i + 1] == '\r' || head[i + 1] == '\n') break;  // the empty line ends the head
  }
  return false;
}

}  // namespace platform::http
