/*
 * Turns a status, a body and a connection choice into the bytes of an HTTP/1.1 response, appended
 * to the caller's string. The header block comes from fixed texts, a reason phrase looked up by
 * status, and a Date line built by calendar arithmetic from the caller's clock value. That Date
 * text is cached per thread, so building responses needs no lock.
 */
#include "platform/http/protocol/response_writer.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace platform::http {
namespace {

// The Date text changes once a second; formatting it once per second per thread keeps it off
// the per-request cost.
struct date_cache {
  // No clock gives this; std::time's -1 for a failure is a time to format like any other.
  std::time_t second = std::numeric_limits<std::time_t>::min();
  // Exactly the 29 characters of a date such as "Thu, 01 Jan 1970 00:00:00 GMT", with no
  // terminator: readers must go by the size.
  char text[29] = {};
};
thread_local date_cache cached_date;

// The view points into this thread's cache and its text changes at the next call with another
// second, so copy it at once, as append_response does.
std::string_view date_text(std::time_t now) {
  if (cached_date.second != now) {
    format_http_date(now, cached_date.text);
    cached_date.second = now;
  }
  return {cached_date.text, sizeof cached_date.text};
}

void append_number(std::string& out, unsigned long long n) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code can be ignored.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

}  // namespace

// Appends without clearing, so answers to pipelined requests queue up in order. `body` must not
// point into `out`, whose storage may move before the body is copied.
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
  // The phrase doubles as a "known status" test: 299 has none and gives "HTTP/1.1 299 status code
  // 299".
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
  // The length is that of `body` even when `send_body` is false, so a HEAD answer announces what a
  // GET would carry.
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

void append_continue(std::string& out) { out.append("HTTP/1.1 100 Continue\r\n\r\n"); }

// Returns views of literals, valid for the whole run; an empty one tells the caller to make up a
// phrase.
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

void format_http_date(std::time_t now, char (&out)[29]) {
  static constexpr char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Civil date from days since the epoch (Howard Hinnant's algorithm): no locale, no
  // gmtime_r/gmtime_s split between platforms.
  long long secs = static_cast<long long>(now);
  // Rounds down also before 1970: -1 gives day -1 and second 86399, where plain division would
  // give day 0 and a negative second.
  long long day_number = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  long long second_of_day = secs - day_number * 86400;
  // The remainder can be as low as -6; adding 11 (4 for Thursday, plus 7) keeps the index from
  // going negative.
  int weekday = static_cast<int>((day_number % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  // Counts from 0000-03-01 instead, so that a leap day falls at the end of its year. Day 0 becomes
  // 719468: era 4, day 135080 of it, year 369 of it, day 306 of that.
  long long z = day_number + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 306 gives 10, which becomes January, day 1.
  long long mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so 1969 becomes 1970 here.
  if (month <= 2) ++year;
  int hour = static_cast<int>(second_of_day / 3600);
  int minute = static_cast<int>(second_of_day / 60 % 60);
  int second = static_cast<int>(second_of_day % 60);

  // Takes 0 to 99 only; a larger value would yield a character that is no digit.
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
  // A fixed-width field, not a C string.
  std::memcpy(p + 25, " GMT", 4);  // NOLINT(bugprone-not-null-terminated-result)
}

}  // namespace platform::http
