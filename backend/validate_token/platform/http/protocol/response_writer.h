#pragma once
// Writing responses: the status line with its reason phrase, the fixed header fields, the
// Date, and the body.

#include <ctime>
#include <string>
#include <string_view>

namespace platform::http {

// Whether a response says how the connection goes on.
enum class connection_header { none, close, keep_alive };

// Appends a whole HTTP/1.1 response to `out`: status line, Date (of `now`, seconds since the
// Unix epoch), Content-Type text/plain, X-Content-Type-Options, Content-Length, the
// Connection field if any, and the body unless `send_body` is false (HEAD). 1xx, 204 and 304
// carry neither body nor length; a status outside 100-999 is sent as 500.
void append_response(std::string& out, unsigned status, std::string_view body, bool send_body,
                     connection_header connection, std::time_t now);

// Appends the interim "100 Continue" answer.
void append_continue(std::string& out);

// The reason phrase of a status code ("Not Found" for 404), or empty for a code without one.
std::string_view reason_phrase(unsigned status);

// Writes the IMF-fixdate of `now` ("Sun, 06 Nov 1994 08:49:37 GMT", 29 characters) to `out`.
void format_http_date(std::time_t now, char (&out)[29]);

}  // namespace platform::http
