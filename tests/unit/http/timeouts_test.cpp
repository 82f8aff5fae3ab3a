// The deadlines the socket loops give a connection as its input arrives.
#include "platform/http/timeouts.h"

#include <gtest/gtest.h>

#include <string_view>

namespace platform::http::timeouts {
namespace {

using std::chrono::seconds;

const router& test_routes() {
  static const router routes = [] {
    router r;
    add_route(r, "/healthz", [](response& res, const request&) { res.body = "OK"; });
    return r;
  }();
  return routes;
}

const steady::time_point t0 = steady::time_point{} + std::chrono::hours(1);

// What a socket loop does when `bytes` arrive at `now`: process them, send the answers, and
// set the deadline for the wait that follows.
steady::time_point arrive(connection_state& c, std::string_view bytes, steady::time_point deadline,
                          steady::time_point now) {
  const waiting_for waiting_before = c.waiting;
  const unsigned long long answered_before = c.requests_answered;
  feed(c, bytes, 0);
  sent(c);
  deadline = deadline_after_read(c, waiting_before, answered_before, deadline, now);
  return input_deadline(c, deadline, now);
}

TEST(deadlines, a_head_must_be_complete_within_the_head_timeout_of_its_first_byte) {
  connection_state c = make_connection(test_routes());
  steady::time_point d = input_deadline(c, t0, t0);
  EXPECT_EQ(d, t0 + head_timeout);

  d = arrive(c, "GET /healthz HTTP/1.1\r\n", d, t0 + seconds(10));
  EXPECT_EQ(d, t0 + seconds(10) + head_timeout);
  // A slow client cannot stretch it byte by byte, nor revive it once it has passed.
  d = arrive(c, "Host: x\r\n", d, t0 + seconds(40));
  EXPECT_EQ(d, t0 + seconds(10) + head_timeout);
  d = arrive(c, "X", d, t0 + seconds(10) + head_timeout + seconds(1));
  EXPECT_EQ(d, t0 + seconds(10) + head_timeout);
}

TEST(deadlines, answers_bodies_and_pipelined_heads_each_start_their_own) {
  connection_state c = make_connection(test_routes());
  steady::time_point d = input_deadline(c, t0, t0);

  // Answered: the connection idles with the keep-alive timeout.
  d = arrive(c, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", d, t0 + seconds(1));
  EXPECT_EQ(d, t0 + seconds(1) + idle_timeout);

  // The start of the next request came with the end of this one: its head starts now.
  d = arrive(c, "GET /healthz HTTP/1.1\r\n", d, t0 + seconds(2));
  d = arrive(c, "Host: x\r\n\r\nGET /heal", d, t0 + seconds(50));
  EXPECT_EQ(c.requests_answered, 2u);
  EXPECT_EQ(d, t0 + seconds(50) + head_timeout);

  // A body may pause up to the body timeout between reads.
  d = arrive(c,
             "thz HTTP/1.1\r\nHost: x\r\n\r\nPOST /healthz HTTP/1.1\r\nHost: x\r\n"
             "Content-Length: 4\r\n\r\nab",
             d, t0 + seconds(60));
  EXPECT_EQ(d, t0 + seconds(60) + body_timeout);
  d = arrive(c, "c", d, t0 + seconds(100));
  EXPECT_EQ(d, t0 + seconds(100) + body_timeout);
}

}  // namespace
}  // namespace platform::http::timeouts
