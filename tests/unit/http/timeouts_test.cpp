// The deadlines a session gives its connection as its input arrives.
#include "platform/http/protocol/timeouts.h"

#include <gtest/gtest.h>

#include <string_view>

#include "support/healthz_router.h"

namespace platform::http::timeouts {
namespace {

using std::chrono::seconds;

using testing::healthz_router;
using testing::t0;

// What a session does when `bytes` arrive at `now`: process them, send the answers, and set
// the deadline for the wait that follows. Returns that deadline.
steady::time_point arrive(connection_state& c, connection_clock& clock, std::string_view bytes,
                          steady::time_point now) {
  const progress before = progress_of(c);
  feed(c, bytes, 0);
  output_sent(c);
  after_read(clock, c, before, now);
  before_wait(clock, c, now);
  return clock.deadline;
}

TEST(deadlines, a_head_must_be_complete_within_the_head_timeout_of_its_first_byte) {
  connection_state c = make_connection(healthz_router());
  connection_clock clock = clock_for_new_connection(t0);
  // Also before its first wait: a loop may hold a new connection until its turn comes.
  EXPECT_EQ(clock.deadline, t0 + head_timeout);
  before_wait(clock, c, t0);
  EXPECT_EQ(clock.deadline, t0 + head_timeout);

  EXPECT_EQ(arrive(c, clock, "GET /healthz HTTP/1.1\r\n", t0 + seconds(10)),
            t0 + seconds(10) + head_timeout);
  // A slow client cannot stretch it byte by byte, nor revive it once it has passed.
  EXPECT_EQ(arrive(c, clock, "Host: x\r\n", t0 + seconds(40)), t0 + seconds(10) + head_timeout);
  EXPECT_EQ(arrive(c, clock, "X", t0 + seconds(10) + head_timeout + seconds(1)),
            t0 + seconds(10) + head_timeout);
}

TEST(deadlines, answers_bodies_and_pipelined_heads_each_start_their_own) {
  connection_state c = make_connection(healthz_router());
  connection_clock clock = clock_for_new_connection(t0);

  // Answered: the connection idles with the keep-alive timeout.
  EXPECT_EQ(arrive(c, clock, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", t0 + seconds(1)),
            t0 + seconds(1) + idle_timeout);

  // The start of the next request came with the end of this one: its head starts now.
  arrive(c, clock, "GET /healthz HTTP/1.1\r\n", t0 + seconds(2));
  steady::time_point d = arrive(c, clock, "Host: x\r\n\r\nGET /heal", t0 + seconds(50));
  EXPECT_EQ(c.requests_answered, 2u);
  EXPECT_EQ(d, t0 + seconds(50) + head_timeout);

  // A body may pause up to the body timeout between reads, within its first body timeout.
  d = arrive(c, clock,
             "thz HTTP/1.1\r\nHost: x\r\n\r\nPOST /healthz HTTP/1.1\r\nHost: x\r\n"
             "Content-Length: 4\r\n\r\nab",
             t0 + seconds(60));
  EXPECT_EQ(d, t0 + seconds(60) + body_timeout);
  EXPECT_EQ(arrive(c, clock, "c", t0 + seconds(100)), t0 + seconds(60) + body_timeout);

  // The read that ends this body begins the next one: that body is counted from now, not
  // from when the one before began.
  d = arrive(c, clock, "dPOST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab",
             t0 + seconds(110));
  EXPECT_EQ(c.requests_answered, 4u);
  EXPECT_EQ(d, t0 + seconds(110) + body_timeout);
}

TEST(deadlines, a_body_gets_more_time_only_for_the_bytes_it_brings) {
  const std::string head = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  {
    SCOPED_TRACE("a trickle of a byte every 50 s is cut when its first body timeout ends");
    connection_state c = make_connection(healthz_router());
    connection_clock clock = clock_for_new_connection(t0);
    steady::time_point d = arrive(c, clock, head + "x", t0);
    EXPECT_EQ(d, t0 + body_timeout);
    d = arrive(c, clock, "x", t0 + seconds(50));
    EXPECT_EQ(d, t0 + body_timeout);
  }
  {
    SCOPED_TRACE("a slow but steady body goes on past it");
    connection_state c = make_connection(healthz_router());
    connection_clock clock = clock_for_new_connection(t0);
    arrive(c, clock, head, t0);
    const std::string second_of_bytes(2 * min_body_bytes_per_second, 'b');
    steady::time_point d;
    for (int s = 1; s <= 100; ++s) d = arrive(c, clock, second_of_bytes, t0 + seconds(s));
    // 100 s in, with 200 s earned: the pause limit from the last read is what binds.
    EXPECT_EQ(d, t0 + seconds(100) + body_timeout);
    // Then it slows to a trickle: what it earned runs out.
    for (int s = 101; s <= 400; s += 50) d = arrive(c, clock, "b", t0 + seconds(s));
    EXPECT_EQ(d, t0 + body_timeout + seconds(200));
  }
}

}  // namespace
}  // namespace platform::http::timeouts
