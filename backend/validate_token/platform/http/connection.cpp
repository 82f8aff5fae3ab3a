// GCC's sanitizer builds report a false "maybe uninitialized" inside Beast's parser
// (boost::optional in basic_parser::do_field), instantiated in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "platform/http/connection.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>

namespace platform::http {
namespace {

namespace beast = boost::beast;

// Texts of the answers the server gives by itself; the rest come from handlers.
constexpr std::string_view bad_request_text = "400 Bad Request";
constexpr std::string_view timeout_text = "408 Request Timeout";
constexpr std::string_view too_large_text = "request body too large";
constexpr std::string_view head_too_large_text = "431 Request Header Fields Too Large";

// Buffers that grew past these sizes for one large request are given back between requests.
constexpr std::size_t kept_input_bytes = 16 << 10;
constexpr std::size_t kept_output_bytes = 64 << 10;
constexpr std::size_t kept_body_bytes = 64 << 10;

// The Date text changes once a second; formatting it once per second per thread keeps it off
// the per-request cost.
struct date_cache {
  std::time_t second = -1;
  char text[29] = {};
};
thread_local date_cache cached_date;

std::string_view date_text(std::time_t now) {
  if (cached_date.second != now) {
    format_http_date(now, cached_date.text);
    cached_date.second = now;
  }
  return {cached_date.text, sizeof cached_date.text};
}

void append_number(std::string& out, unsigned long long n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

enum class connection_header { none, close, keep_alive };

void append_response(std::string& out, unsigned status, std::string_view body, bool send_body,
                     connection_header connection, std::time_t now) {
  // A handler's out-of-range status is a fault of the handler; the client still gets a
  // well-formed answer.
  if (status < 100 || status > 999) status = 500;
  // These statuses never carry a body.
  bool bodiless = status < 200 || status == 204 || status == 304;
  out.append("HTTP/1.1 ");
  append_number(out, status);
  out.push_back(' ');
  std::string_view reason = reason_phrase(status);
  if (reason.empty()) {
    out.append("status code ");
    append_number(out, status);
  } else {
    out.append(reason);
  }
  out.append("\r\nDate: ");
  out.append(date_text(now));
  out.append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n");
  if (!bodiless) {
    out.append("Content-Length: ");
    append_number(out, body.size());
    out.append("\r\n");
  }
  if (connection == connection_header::close) out.append("Connection: close\r\n");
  if (connection == connection_header::keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  if (send_body && !bodiless) out.append(body);
}

// Answers with a text of the server's own and closes: the rest of the input cannot be trusted
// to be framed correctly.
void refuse(connection_state& c, unsigned status, std::string_view text, std::time_t now) {
  append_response(c.output, status, text, true, connection_header::close, now);
  c.close = true;
  c.parser.reset();
}

void refuse_for(connection_state& c, const beast::error_code& ec, std::time_t now) {
  if (ec == beast::http::error::body_limit) return refuse(c, 413, too_large_text, now);
  if (ec == beast::http::error::header_limit) return refuse(c, 431, head_too_large_text, now);
  refuse(c, 400, bad_request_text, now);
}

// A header line that begins with a blank continues the line before it (obs-fold). It is
// refused rather than joined: a proxy in front of us may read the same bytes otherwise, which
// is how requests are smuggled. `at_line_start`: the bytes follow a line already taken.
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

void start_request(connection_state& c) {
  incoming_request& in = c.incoming;
  in.method.clear();
  in.target.clear();
  in.body.clear();
  in.version = 11;
  in.host_fields = 0;
  in.expect_continue = false;
  in.transfer_encoding = false;
  in.header_done = false;
  in.head_bytes = 0;
  request_parser& p = c.parser.emplace(in);
  p.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  p.body_limit(max_body_bytes);
  // Not eager: the call that completes the head stops there, so its byte count is the
  // head's size. Beast's own limit counts the request line apart from the fields.
  p.eager(false);
}

void answer(connection_state& c, std::time_t now) {
  incoming_request& in = c.incoming;
  if (!target_path(in.target, in.path)) return refuse(c, 400, bad_request_text, now);
  bool keep_alive = c.parser->keep_alive();
  c.parser.reset();

  c.res.status = 200;
  c.res.body.clear();
  dispatch(*c.routes, c.res, request{in.method, in.path, in.body});

  connection_header connection = connection_header::none;
  if (!keep_alive) {
    connection = connection_header::close;
    c.close = true;
  } else if (in.version < 11) {
    connection = connection_header::keep_alive;
  }
  append_response(c.output, c.res.status, c.res.body, in.method != "HEAD", connection, now);
  ++c.requests_answered;
}

}  // namespace

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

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

connection_state make_connection(const router& routes) {
  connection_state c;
  c.routes = &routes;
  return c;
}

void process(connection_state& c, std::time_t now) {
  while (!c.close) {
    if (!c.parser) {
      if (c.input.size() == 0) break;
      start_request(c);
    }
    request_parser& p = *c.parser;
    bool header_was_done = p.is_header_done();
    if (!header_was_done) {
      const auto* data = static_cast<const char*>(c.input.data().data());
      if (has_obs_fold({data, c.input.size()}, c.incoming.head_bytes > 0))
        return refuse(c, 400, bad_request_text, now);
    }
    beast::error_code ec;
    std::size_t used = p.put(c.input.data(), ec);
    c.input.consume(used);
    if (ec == beast::http::error::need_more) ec = {};
    if (ec) return refuse_for(c, ec, now);
    if (!header_was_done) {
      // The parser takes a head line by line; the limit is on all of it together.
      c.incoming.head_bytes += used;
      if (c.incoming.head_bytes + (p.is_header_done() ? 0 : c.input.size()) > max_head_bytes)
        return refuse(c, 431, head_too_large_text, now);
    }
    if (!header_was_done && p.is_header_done()) {
      if (c.incoming.expect_continue && c.incoming.version >= 11 &&
          (p.chunked() || p.content_length().value_or(0) > 0)) {
        c.output.append("HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    if (p.is_done()) {
      answer(c, now);
      continue;
    }
    if (used == 0 || c.input.size() == 0) break;
  }
  if (!c.parser) {
    c.waiting = waiting_for::next_request;
  } else {
    c.waiting = c.parser->is_header_done() ? waiting_for::body : waiting_for::head;
  }
}

void feed(connection_state& c, std::string_view bytes, std::time_t now) {
  auto space = c.input.prepare(bytes.size());
  c.input.commit(boost::asio::buffer_copy(space, boost::asio::buffer(bytes.data(), bytes.size())));
  process(c, now);
}

void time_out(connection_state& c, std::time_t now) {
  if (!c.close && c.waiting == waiting_for::body && c.output.empty()) {
    return refuse(c, 408, timeout_text, now);
  }
  c.close = true;
}

void sent(connection_state& c) {
  c.output.clear();
  if (c.output.capacity() > kept_output_bytes) std::string().swap(c.output);
  if (c.input.size() == 0 && c.input.capacity() > kept_input_bytes) c.input.shrink_to_fit();
  if (!c.parser && c.incoming.body.capacity() > kept_body_bytes) {
    std::string().swap(c.incoming.body);
  }
}

void format_http_date(std::time_t now, char (&out)[29]) {
  static constexpr char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Civil date from days since the epoch (Howard Hinnant's algorithm): no locale, no
  // gmtime_r/gmtime_s split between platforms.
  long long secs = static_cast<long long>(now);
  long long day_number = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  long long second_of_day = secs - day_number * 86400;
  int weekday = static_cast<int>((day_number % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  long long z = day_number + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (month <= 2) ++year;
  int hour = static_cast<int>(second_of_day / 3600);
  int minute = static_cast<int>(second_of_day / 60 % 60);
  int second = static_cast<int>(second_of_day % 60);

  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  char* p = out;
  std::memcpy(p, days[weekday], 3);
  p[3] = ',';
  p[4] = ' ';
  two(p + 5, day);
  p[7] = ' ';
  std::memcpy(p + 8, months[month - 1], 3);
  p[11] = ' ';
  int y = static_cast<int>(year % 10000);
  two(p + 12, y / 100);
  two(p + 14, y % 100);
  p[16] = ' ';
  two(p + 17, hour);
  p[19] = ':';
  two(p + 20, minute);
  p[22] = ':';
  two(p + 23, second);
  std::memcpy(p + 25, " GMT", 4);
}

}  // namespace platform::http
