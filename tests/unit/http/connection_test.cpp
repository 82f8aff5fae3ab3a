// The server's request handling fed raw bytes, without sockets.
#include "platform/http/protocol/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "platform/http/protocol/response_writer.h"

#if defined(__GNUC__) && !defined(__clang__)
// The replacements below pair malloc with free; inlined, GCC sees new paired with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts the allocations of the whole test program, for the test that a connection in a steady
// state allocates nothing.
std::atomic<long> allocations{0};

// The default operator new[] calls this one, so array allocations are counted as well.
void* operator new(std::size_t n) {
  ++allocations;
  // malloc(0) may return null without having failed, so at least one byte is requested and null
  // can only mean that memory ran out.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form instead of the plain one; both must free what malloc gave.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace platform::http {
namespace {

constexpr std::time_t fixed_now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

void answer_ok(response& res, const request&) { res.body = "OK"; }
// Gives "PUT /echo hello" for a PUT with body "hello". With an empty body the space after the path
// stays, as the expectations for HEAD and empty POST show.
void answer_echo(response& res, const request& req) {
  res.body.append(req.method).append(" ").append(req.path).append(" ").append(req.body);
}
// A body that content sniffing would take for HTML, with a status other than the default.
void answer_markup(response& res, const request&) {
  res.status = 401;
  res.body = "<!DOCTYPE html><html><script>alert(1)</script></html>";
}
// Reports only the length, so that the tests of large bodies need no equally large expected
// answer.
void answer_size(response& res, const request& req) { res.body = std::to_string(req.body.size()); }
void answer_throw(response&, const request&) { throw std::bad_alloc(); }

// Built on the first call and kept until the program ends, so it outlives the connections the
// tests make from it.
const router& test_routes() {
  static const router routes = [] {
    router r;
    add_route(r, "/healthz", answer_ok);
    add_route(r, "/echo", answer_echo);
    add_route(r, "/markup", answer_markup);
    add_route(r, "/size", answer_size);
    add_route(r, "/throw", answer_throw);
    return r;
  }();
  return routes;
}

// The exact bytes of a response as the server must send them.
std::string expected(std::string_view status_line, std::string_view body,
                     std::string_view connection = "", bool with_body = true) {
  // The header order is part of the comparison, since the tests compare whole outputs byte for
  // byte.
  std::string out;
  out.append("HTTP/1.1 ").append(status_line).append("\r\n");
  // The text of fixed_now; a test that passes another time to feed() cannot compare with this.
  out.append("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  out.append("Content-Type: text/plain; charset=utf-8\r\n");
  out.append("X-Content-Type-Options: nosniff\r\n");
  // The length is that of the body even when with_body is false: an answer to HEAD announces the
  // size it does not send.
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // An empty argument means that the answer must carry no Connection line at all.
  if (!connection.empty()) out.append("Connection: ").append(connection).append("\r\n");
  out.append("\r\n");
  if (with_body) out.append(body);
  return out;
}

struct outcome {
  std::string output;
  bool close = false;
  waiting_for waiting = waiting_for::next_request;
};

outcome run(std::string_view input) {
  connection_state c = make_connection(test_routes());
  feed(c, input, fixed_now);
  return {c.output, c.close, c.waiting};
}

const std::string bad_request = expected("400 Bad Request", "400 Bad Request", "close");

TEST(http_date, formats_imf_fixdate) {
  struct {
    std::time_t when;
    std::string_view text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
      {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // Before the epoch (a clock set wrong), and past year 9999, where the field keeps its
      // four digits.
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-86401, "Tue, 30 Dec 1969 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    struct {
      char text[29];
      char after = '#';
    } out;
    format_http_date(c.when, out.text);
    EXPECT_EQ(std::string_view(out.text, sizeof out.text), c.text);
    EXPECT_EQ(out.after, '#') << "written past the field";
  }
}

// The Date is formatted once a second per thread: the first answer of a thread is dated right
// too, whatever the time (std::time gives -1 when it fails).
TEST(http_date, the_first_answer_of_a_thread_is_dated) {
  for (std::time_t now : {std::time_t{0}, std::time_t{-1}, std::time_t{-2}, fixed_now}) {
    SCOPED_TRACE(now);
    std::string out;
    std::thread([&] { append_response(out, 200, "", true, connection_header::none, now); }).join();
    char date[29];
    format_http_date(now, date);
    EXPECT_NE(out.find("\r\nDate: " + std::string(date, sizeof date) + "\r\n"), std::string::npos)
        << out;
  }
}

TEST(response, status_line_and_whether_a_body_goes_with_it) {
  struct {
    unsigned status;
    std::string_view line;  // as sent
    bool bodiless;
  } cases[] = {
      {100, "100 Continue", true},
      {101, "101 Switching Protocols", true},
      {199, "199 status code 199", true},
      {200, "200 OK", false},
      {203, "203 status code 203", false},
      {204, "204 No Content", true},
      {205, "205 status code 205", false},
      {303, "303 See Other", false},
      {304, "304 Not Modified", true},
      {305, "305 status code 305", false},
      {999, "999 status code 999", false},
      // a handler's status out of range
      {99, "500 Internal Server Error", false},
      {1000, "500 Internal Server Error", false},
      {0, "500 Internal Server Error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string out;
    append_response(out, c.status, "body", true, connection_header::none, fixed_now);
    std::string want = "HTTP/1.1 " + std::string(c.line) +
                       "\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n"
                       "X-Content-Type-Options: nosniff\r\n";
    want += c.bodiless ? "\r\n" : "Content-Length: 4\r\n\r\nbody";
    EXPECT_EQ(out, want);
  }
}

TEST(response, reason_phrases) {
  struct {
    unsigned status;
    std::string_view reason;
  } cases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {411, "Length Required"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(reason_phrase(c.status), c.reason);
  }
  for (unsigned status : {102u, 203u, 300u, 418u, 505u})
    EXPECT_EQ(reason_phrase(status), "") << status;
}

TEST(connection, answers_with_exactly_the_fixed_header_set) {
  outcome got = run("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.output, expected("200 OK", "OK"));
  EXPECT_FALSE(got.close);
}

// The second request comes one second later on the same connection, so a date kept from the first
// answer would show.
TEST(connection, each_answer_carries_the_date_it_was_made) {
  connection_state c = make_connection(test_routes());
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  feed(c, request, fixed_now);
  EXPECT_EQ(c.output, expected("200 OK", "OK"));
  // Empties the output, so that the search below sees the second answer only.
  output_sent(c);
  feed(c, request, fixed_now + 1);
  EXPECT_NE(c.output.find("\r\nDate: Sun, 06 Nov 1994 08:49:38 GMT\r\n"), std::string::npos)
      << c.output;
}

// The body looks like HTML, yet expected() still demands text/plain and nosniff, so a browser
// shows the markup instead of running it.
TEST(connection, content_type_never_follows_the_body) {
  outcome got = run("GET /markup HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.output,
            expected("401 Unauthorized", "<!DOCTYPE html><html><script>alert(1)</script></html>"));
}

// Paths match exactly: a trailing slash makes another path, which is not routed.
TEST(connection, unknown_path_gets_404_text) {
  outcome got = run("GET /healthz/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.output, expected("404 Not Found", "404 page not found\n"));
}

// "%65" decodes to "e", so the route "/echo" is found. The query is cut off before decoding
// matters: its invalid "%zz" does no harm, while the same escape in a path gets 400.
TEST(connection, handler_sees_method_decoded_path_and_body) {
  outcome got = run("PUT /%65cho?q=%zz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(got.output, expected("200 OK", "PUT /echo hello"));
}

// HTTP/1.1 stays open unless asked to close, HTTP/1.0 closes unless asked to stay. The answer
// names the choice when it closes or when it keeps a 1.0 connection open; an open 1.1 connection
// gets no header.
TEST(connection, keep_alive_rules_of_http_1_0_and_1_1) {
  struct {
    std::string_view request;
    std::string_view connection_header;  // expected in the response
    bool close;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", true},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", "", false},
      {"GET /healthz HTTP/1.0\r\n\r\n", "close", true},
      {"GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"GET /healthz HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    outcome got = run(c.request);
    EXPECT_EQ(got.output, expected("200 OK", "OK", c.connection_header));
    EXPECT_EQ(got.close, c.close);
  }
}

TEST(connection, nothing_after_a_closing_request_is_answered) {
  outcome got =
      run("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
          "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.output, expected("200 OK", "OK", "close"));
  EXPECT_TRUE(got.close);
}

// The handler runs as for GET, and its body "HEAD /echo " is only measured: Content-Length is 11
// and no byte of it follows. A 404 is treated alike.
TEST(connection, head_gets_the_headers_of_get_without_body) {
  outcome got = run("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.output, expected("200 OK", "HEAD /echo ", "", false));
  got = run("HEAD /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.output, expected("404 Not Found", "404 page not found\n", "", false));
}

// Sizes are hexadecimal, so "A" announces ten bytes and the handler gets 3 + 10 = 13. Extension
// and trailer field are consumed without reaching it, and the connection stays usable.
TEST(connection, chunked_body_is_handed_over_whole) {
  outcome got =
      run("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n"
          "A;ext=1\r\n0123456789\r\n"
          "0\r\nTrailer-Field: t\r\n\r\n");
  EXPECT_EQ(got.output, expected("200 OK", "POST /echo abc0123456789"));
  EXPECT_FALSE(got.close);
}

// A pipelined pair fed in two pieces at every possible split gives the same bytes as fed at
// once, and those are the two single answers in order.
TEST(connection, pipelined_requests_split_anywhere_answer_the_same) {
  // The requests end in three different ways: by Content-Length, by the last chunk, and by the
  // blank line alone. A wrong boundary in one would spoil the next.
  const std::string first = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second =
      "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n";
  const std::string third = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string input = first + second + third;
  const std::string whole = run(input).output;
  EXPECT_EQ(whole, expected("200 OK", "POST /echo abc") + expected("200 OK", "PUT /echo de") +
                       expected("200 OK", "OK"));
  // The range includes both ends, so one of the two pieces is empty at 0 and at input.size(); an
  // empty feed must change nothing.
  for (std::size_t split = 0; split <= input.size(); ++split) {
    SCOPED_TRACE(split);
    connection_state c = make_connection(test_routes());
    feed(c, std::string_view(input).substr(0, split), fixed_now);
    feed(c, std::string_view(input).substr(split), fixed_now);
    ASSERT_EQ(c.output, whole);
    ASSERT_FALSE(c.close);
  }
  // Byte by byte, too.
  connection_state c = make_connection(test_routes());
  for (char ch : input) feed(c, std::string_view(&ch, 1), fixed_now);
  EXPECT_EQ(c.output, whole);
}

TEST(connection, expect_continue_is_answered_before_the_body) {
  // The expectation is matched in any letter case.
  for (std::string_view expectation : {"100-continue", "100-Continue", "100-CONTINUE"}) {
    SCOPED_TRACE(expectation);
    connection_state c = make_connection(test_routes());
    // Only the head is fed: a client that sent this expectation may hold the body back until the
    // interim answer comes, so that answer must be in the output now.
    feed(c,
         "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: " + std::string(expectation) +
             "\r\nContent-Length: 2\r\n\r\n",
         fixed_now);
    EXPECT_EQ(c.output, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(c.waiting, waiting_for::body);
    // Takes the interim answer out of the output, which leaves the final one alone for the
    // comparison below.
    output_sent(c);
    feed(c, "hi", fixed_now);
    EXPECT_EQ(c.output, expected("200 OK", "POST /echo hi"));
  }

  // Nothing to wait for: no interim answer.
  outcome got =
      run("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(got.output, expected("200 OK", "POST /echo "));
}

TEST(connection, malformed_or_ambiguous_requests_get_400_and_close) {
  std::string_view cases[] = {
      // framing that two parsers could read differently
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
      "0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 4\r\n\r\nabcd",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
      // Host rules of HTTP/1.1
      "GET /healthz HTTP/1.1\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      // request line and target
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET healthz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n",
      "GET  /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
      "G(T /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost x\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nBad Name: x\r\nHost: x\r\n\r\n",
      // a folded header line (obs-fold), also one that hides a Content-Length
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Test: value\r\n continued\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nFoo: bar\r\n\tContent-Length: 38\r\n\r\n",
  };
  for (std::string_view request : cases) {
    SCOPED_TRACE(request);
    // A good request behind the bad one must not be answered.
    outcome got = run(std::string(request) + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got.output, bad_request);
    EXPECT_TRUE(got.close);
    // The refused request is over: nothing more of it is waited for.
    EXPECT_EQ(got.waiting, waiting_for::next_request);

    // The same with its first byte in a read of its own: nothing of the input is kept.
    connection_state c = make_connection(test_routes());
    feed(c, request.substr(0, 1), fixed_now);
    feed(c, std::string(request.substr(1)) + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", fixed_now);
    EXPECT_EQ(c.output, bad_request);
    EXPECT_EQ(c.input.capacity(), std::string().capacity());
  }
}

// A body of exactly max_body_bytes is accepted and one byte more is refused; "1048576" is the
// handler's count of what it was given.
TEST(connection, body_limit_is_one_mebibyte) {
  const std::string head = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  outcome got =
      run(head + std::to_string(max_body_bytes) + "\r\n\r\n" + std::string(max_body_bytes, 'a'));
  EXPECT_EQ(got.output, expected("200 OK", "1048576"));

  // No body is sent here: the declared length alone is enough for the refusal, before memory goes
  // to the body.
  got = run(head + std::to_string(max_body_bytes + 1) + "\r\n\r\n");
  EXPECT_EQ(got.output,
            expected("413 Request Entity Too Large", "request body too large", "close"));
  EXPECT_TRUE(got.close);

  // Chunked: the limit applies to the sum of the chunks.
  const std::string chunked_head =
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Hexadecimal 80000 is 524288, half of the limit, so two such chunks fill it exactly and the
  // third, of one byte, goes over.
  const std::string half = "80000\r\n" + std::string(max_body_bytes / 2, 'b') + "\r\n";
  got = run(chunked_head + half + half + "0\r\n\r\n");
  EXPECT_EQ(got.output, expected("200 OK", "1048576"));
  got = run(chunked_head + half + half + "1\r\nc\r\n0\r\n\r\n");
  EXPECT_EQ(got.output,
            expected("413 Request Entity Too Large", "request body too large", "close"));
}

TEST(connection, head_limit_is_64_kib) {
  const std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: ";
  // Subtracts the start and the four bytes of the final "\r\n\r\n", so that the head is exactly
  // max_head_bytes long: the line ends count towards the limit.
  const std::string fits(max_head_bytes - start.size() - 4, 'h');
  outcome got = run(start + fits + "\r\n\r\n");
  EXPECT_EQ(got.output, expected("200 OK", "OK"));

  const std::string too_long = expected("431 Request Header Fields Too Large",
                                        "431 Request Header Fields Too Large", "close");
  // One byte more than the head that was just accepted.
  got = run(start + fits + "h\r\n\r\n");
  EXPECT_EQ(got.output, too_long);
  EXPECT_TRUE(got.close);
  // Refused as soon as the limit is passed, before the head ends.
  got = run(start + std::string(max_head_bytes, 'h'));
  EXPECT_EQ(got.output, too_long);
  // The limit is on the whole head, not on each line.
  std::string many = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  while (many.size() <= max_head_bytes) many += "a: b\r\n";
  got = run(many + "\r\n");
  EXPECT_EQ(got.output, too_long);
}

// The state is read after each feed: next_request while nothing has arrived, head until the blank
// line, body until the promised length is there, and next_request again once the answer is made.
TEST(connection, waiting_state_follows_the_request) {
  connection_state c = make_connection(test_routes());
  EXPECT_EQ(c.waiting, waiting_for::next_request);
  // Stops in the middle of a header line; the next feed has to continue it.
  feed(c, "POST /echo HTTP/1.1\r\nHost:", fixed_now);
  EXPECT_EQ(c.waiting, waiting_for::head);
  feed(c, " x\r\nContent-Length: 4\r\n\r\nab", fixed_now);
  EXPECT_EQ(c.waiting, waiting_for::body);
  feed(c, "cd", fixed_now);
  EXPECT_EQ(c.waiting, waiting_for::next_request);
  EXPECT_EQ(c.requests_answered, 1u);
}

// With the head complete there is a request to answer, so the client is told. A half-received head
// or an idle connection is closed without a word. All three end with close set.
TEST(connection, timeout_answers_408_only_while_a_body_arrives) {
  connection_state c = make_connection(test_routes());
  feed(c, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", fixed_now);
  time_out(c, fixed_now);
  EXPECT_EQ(c.output, expected("408 Request Timeout", "408 Request Timeout", "close"));
  EXPECT_TRUE(c.close);

  connection_state head = make_connection(test_routes());
  feed(head, "GET /healthz HTTP/1.1\r\n", fixed_now);
  time_out(head, fixed_now);
  EXPECT_EQ(head.output, "");
  EXPECT_TRUE(head.close);

  connection_state idle = make_connection(test_routes());
  time_out(idle, fixed_now);
  EXPECT_EQ(idle.output, "");
  EXPECT_TRUE(idle.close);
}

// The 500 carries no "Connection: close": the request was read to its end, so the next one starts
// at a known place.
TEST(connection, a_handler_that_throws_gets_500_and_the_connection_goes_on) {
  outcome got =
      run("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.output, expected("500 Internal Server Error", "500 Internal Server Error") +
                            expected("200 OK", "OK"));
  EXPECT_FALSE(got.close);
}

TEST(connection, one_empty_line_before_a_request_is_ignored) {
  const std::string ok = expected("200 OK", "OK");
  struct {
    std::string_view input;
    std::string output;
  } cases[] = {
      {"\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      // one before each request of a connection
      {"\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       ok + ok},
      // as some clients send after a body
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n"
       "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       expected("200 OK", "2") + ok},
      // A second is not, however the lines arrive.
      {"\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", bad_request},
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n\n"
       "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       expected("200 OK", "2") + bad_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(run(c.input).output, c.output);
    connection_state split = make_connection(test_routes());
    for (char ch : c.input) feed(split, std::string_view(&ch, 1), fixed_now);
    EXPECT_EQ(split.output, c.output);
  }
}

TEST(connection, chunk_lines_must_end_in_crlf_and_are_refused_at_once_when_not) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string_view bad[] = {
      "3\nabc\r\n0\r\n\r\n",          // a chunk-size line
      "3\r\nabc\n0\r\n\r\n",          // the line end after chunk data
      "3\r\nabc\r\n0\n\n",            // the last chunk
      "3\r\nabc\r\n0\r\nX: y\n\r\n",  // a trailer field
      "3\r\nabc\r\n0\r\n\n",          // the empty line that ends the body
      // after chunks skipped as data: sizes written with hex letters, or with an extension
      "a\r\n0123456789\r\n0\n\n", "B\r\n0123456789a\r\n0\n\n", "3;x=y\r\nabc\r\n0\n\n",
      "3;a=b\r\nabc\r\n0\n\n",  // hex letters in the extension are no digits of the size
  };
  for (std::string_view body : bad) {
    SCOPED_TRACE(body);
    // Nothing follows: the answer must not wait for more input.
    EXPECT_EQ(run(head + std::string(body)).output, bad_request);
    connection_state split = make_connection(test_routes());
    feed(split, head, fixed_now);
    for (char ch : body) feed(split, std::string_view(&ch, 1), fixed_now);
    EXPECT_EQ(split.output, bad_request);
  }
  // The checks start again with each chunked body, also after one that ended on this
  // connection.
  EXPECT_EQ(run(head + "0\r\n\r\n" + head + "3\r\nabc\r\n0\n\n").output,
            expected("200 OK", "POST /echo ") + bad_request);
  // Chunk data is data: a bare LF in it is no line end; nor is one in the request after the
  // body. Whole, or a byte at a time.
  const std::string next = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nd\ne";
  const std::string good =
      head +
      "5\r\na\nb\nc\r\n10\r\n0123456\n89abcdef\r\nb\r\n0123456\n89a\r\nB\r\n0123456\n89a\r\n"
      "0\r\nX: y\r\n\r\n" +
      next;
  const std::string answers =
      expected("200 OK", "POST /echo a\nb\nc0123456\n89abcdef0123456\n89a0123456\n89a") +
      expected("200 OK", "POST /echo d\ne");
  EXPECT_EQ(run(good).output, answers);
  connection_state split = make_connection(test_routes());
  for (char ch : good) feed(split, std::string_view(&ch, 1), fixed_now);
  EXPECT_EQ(split.output, answers);
}

// The line checks go on where they stopped: a head that arrives a byte at a time has each
// byte looked at once.
TEST(connection, line_checks_look_at_each_byte_once) {
  incoming_request in;
  const std::string_view head = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (std::size_t n = 1; n <= head.size(); ++n) {
    ASSERT_TRUE(check_lines(in, head.substr(0, n), false));
    ASSERT_EQ(in.checked, n);
  }
}

// A chunked body fed in three pieces split anywhere answers as fed at once: a CR checked in one
// piece and its LF in a later one end a line, whatever the parser took in between.
TEST(connection, chunked_body_split_anywhere_in_three_answers_the_same) {
  const std::string input =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1;ext=1\r\nx\r\n2\r\nyz\r\n0\r\nTrailer: t\r\n\r\n";
  const std::string whole = expected("200 OK", "POST /echo xyz");
  ASSERT_EQ(run(input).output, whole);
  const std::string_view in = input;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    for (std::size_t j = i; j <= in.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "splits at " << i << " and " << j);
      connection_state c = make_connection(test_routes());
      feed(c, in.substr(0, i), fixed_now);
      feed(c, in.substr(i, j - i), fixed_now);
      feed(c, in.substr(j), fixed_now);
      ASSERT_EQ(c.output, whole);
    }
  }
}

TEST(connection, shedding_answers_503_and_lets_go_of_the_request) {
  connection_state c = make_connection(test_routes());
  feed(c, "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", fixed_now);
  // Brings 100,000 of the 1,048,576 announced bytes: the request is unfinished and its body is
  // held.
  for (int i = 0; i < 100; ++i) feed(c, std::string(1000, 'b'), fixed_now);
  EXPECT_GE(held_bytes(c), 100'000u);
  // True means that an answer was queued and has to be sent before closing.
  EXPECT_TRUE(shed(c, fixed_now));
  EXPECT_EQ(c.output, expected("503 Service Unavailable", "503 Service Unavailable", "close"));
  EXPECT_TRUE(c.close);
  // The body's memory must really be released; clearing the string would keep its capacity.
  EXPECT_LT(held_bytes(c), 1024u);
  // Input after that is not looked at.
  feed(c, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", fixed_now);
  EXPECT_EQ(c.output, expected("503 Service Unavailable", "503 Service Unavailable", "close"));

  // With answers still to send, it gives no answer of its own: the connection is closed, and
  // what was queued goes with it.
  connection_state busy = make_connection(test_routes());
  // The first request is answered but not yet sent, and the second has an unfinished head.
  feed(busy, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nPOST /size HTTP/1.1\r\nHost: x\r\n",
       fixed_now);
  // False means that there is no 503 to send. One added behind the queued 200 would read as the
  // answer to the second request.
  EXPECT_FALSE(shed(busy, fixed_now));
  EXPECT_EQ(busy.output, expected("200 OK", "OK"));
  EXPECT_TRUE(busy.close);
}

// What a connection holds is what it costs in memory: a large body, reserved whole, costs the
// pages its bytes have reached (the first at once); a small one, its reservation.
TEST(connection, held_bytes_count_what_a_body_costs) {
  // length is the announced Content-Length and received the number of body bytes fed, always
  // fewer, so the request stays unfinished and its body is held.
  struct case_ {
    std::size_t length, received, at_least, at_most;
  };
  // With pages of 4096 bytes, 10'000 bytes reach into three pages, 12'288 bytes, though a mebibyte
  // is reserved. The small body counts its reserved 100 although 50 have come. The extra 1024
  // leaves room for whatever else the connection holds.
  const case_ cases[] = {
      {1 << 20, 1, 4096, 4096 + 1024},
      {1 << 20, 10'000, 12'288, 12'288 + 1024},
      {100, 50, 100, 1024},
  };
  for (const case_& k : cases) {
    SCOPED_TRACE(k.length);
    SCOPED_TRACE(k.received);
    connection_state c = make_connection(test_routes());
    feed(c,
         "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(k.length) +
             "\r\n\r\n" + std::string(k.received, 'b'),
         fixed_now);
    EXPECT_GE(held_bytes(c), k.at_least);
    EXPECT_LE(held_bytes(c), k.at_most);
  }
}

// Works only if output_sent() and the end of a request empty the buffers but keep their capacity.
// The two texts compared are built before counting starts.
TEST(connection, a_steady_connection_allocates_nothing) {
  connection_state c = make_connection(test_routes());
  // Longer than any string's inline buffer, so a buffer given up would have to be allocated.
  const std::string body(200, 'b');
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n" + body;
  const std::string response = expected("200 OK", "POST /echo " + body);
  // Unmeasured rounds, in which the buffers grow to the size that this request needs.
  for (int i = 0; i < 2; ++i) {
    feed(c, request, fixed_now);
    output_sent(c);
  }
  // The counter covers the whole program, so between the two readings the test itself must not
  // allocate either.
  const long before = allocations.load();
  for (int i = 0; i < 100; ++i) {
    feed(c, request, fixed_now);
    ASSERT_EQ(c.output, response);
    output_sent(c);
  }
  EXPECT_EQ(allocations.load() - before, 0);
}

// The header padding makes the request longer than a string's inline buffer, so holding on to it
// would show in the capacity.
TEST(connection, an_idle_connection_holds_no_input_buffer) {
  connection_state c = make_connection(test_routes());
  const std::string request =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(500, 'p') + "\r\n\r\n";
  feed(c, request, fixed_now);
  // A capacity equal to that of a new string means that no heap memory is held; checking for an
  // empty string would miss a buffer that was kept.
  EXPECT_EQ(c.input.capacity(), std::string().capacity());
  // Received in pieces, the unfinished request is kept until it is answered, and no longer.
  feed(c, std::string_view(request).substr(0, 300), fixed_now);
  // The cut at 300 falls inside the padding, so the head is incomplete and its bytes must be
  // stored.
  EXPECT_FALSE(c.input.empty());
  feed(c, std::string_view(request).substr(300), fixed_now);
  // Two answers, because the first was never marked as sent.
  EXPECT_EQ(c.output, expected("200 OK", "OK") + expected("200 OK", "OK"));
  EXPECT_EQ(c.input.capacity(), std::string().capacity());
}

// The counterpart of the steady connection: buffers are kept for reuse, but only up to 64 KiB, so
// one large request does not tie up memory for as long as the connection lives.
TEST(connection, buffers_a_large_request_grew_are_given_back) {
  connection_state c = make_connection(test_routes());
  // 307,200 bytes: below the body limit, so it is accepted, and far above the 64 KiB that may be
  // kept.
  const std::string body(300 << 10, 'b');
  feed(c,
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body,
       fixed_now);
  // The echo repeats the body, so the output buffer has grown as well and the checks below mean
  // something for both.
  ASSERT_GT(c.output.size(), body.size());
  output_sent(c);
  EXPECT_LE(c.input.capacity(), std::string().capacity());
  EXPECT_LE(c.incoming.body.capacity(), std::size_t{64} << 10);
  EXPECT_LE(c.output.capacity(), std::size_t{64} << 10);
}

// Up to 64 KiB a buffer is kept for the next request; one that grew past that is given back.
// A body still arriving keeps its reservation whatever its size.
TEST(connection, buffers_of_up_to_64_kib_are_kept_between_requests) {
  for (const std::size_t bytes : {std::size_t{64} << 10, (std::size_t{64} << 10) + 1}) {
    SCOPED_TRACE(bytes);
    const bool kept = bytes <= (std::size_t{64} << 10);
    connection_state c = make_connection(test_routes());
    c.output.reserve(bytes);
    c.incoming.body.reserve(bytes);
    ASSERT_EQ(c.output.capacity(), bytes);
    ASSERT_EQ(c.incoming.body.capacity(), bytes);
    output_sent(c);
    EXPECT_EQ(c.output.capacity() >= bytes, kept);
    EXPECT_EQ(c.incoming.body.capacity() >= bytes, kept);
  }
  connection_state c = make_connection(test_routes());
  feed(c, "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc", fixed_now);
  ASSERT_GE(c.incoming.body.capacity(), 100000u);
  output_sent(c);
  EXPECT_GE(c.incoming.body.capacity(), 100000u);
}

TEST(connection, expect_continue_only_where_a_body_is_awaited_from_an_http_1_1_client) {
  struct case_ {
    std::string_view head;
    bool interim;  // "100 Continue" before the answer
  };
  const case_ cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       true},
      // an HTTP/1.0 client knows no interim answers
      {"POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", false},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.head);
    connection_state conn = make_connection(test_routes());
    feed(conn, c.head, fixed_now);
    EXPECT_EQ(conn.output.starts_with("HTTP/1.1 100 Continue\r\n\r\n"), c.interim) << conn.output;
  }
}

TEST(connection, chunked_framing_faults_found_by_the_line_checks) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk size far past the body limit, in more digits than the checks count.
  EXPECT_EQ(run(head + "80000000\r\nab").output,
            expected("413 Request Entity Too Large", "request body too large", "close"));
  EXPECT_EQ(run(head + "000000010\r\n0123456789abcdef\r\n0\r\n\r\n").output,
            expected("200 OK", "POST /echo 0123456789abcdef"));
  // A trailer line that starts with a CR not followed by LF.
  outcome got = run(head + "0\r\n\rX\r\n\r\n");
  EXPECT_EQ(got.output, bad_request);
  EXPECT_TRUE(got.close);
}

TEST(connection, timeout_adds_no_408_behind_an_answer_already_made) {
  // The interim answer is still unsent when the body's deadline passes.
  connection_state c = make_connection(test_routes());
  feed(c, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       fixed_now);
  time_out(c, fixed_now);
  EXPECT_EQ(c.output, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(c.close);

  // A second deadline after the 408 went out.
  connection_state twice = make_connection(test_routes());
  feed(twice, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n", fixed_now);
  time_out(twice, fixed_now);
  output_sent(twice);
  time_out(twice, fixed_now);
  EXPECT_EQ(twice.output, "");
  EXPECT_TRUE(twice.close);
}

}  // namespace
}  // namespace platform::http
