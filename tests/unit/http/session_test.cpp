// A connection's life as every socket loop carries it out: the session core driven through its
// events with a fake clock and scripted socket results.
#include "platform/http/protocol/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/protocol/session_state.h"
#include "platform/http/serving/listeners.h"
#include "platform/http/serving/loops.h"
#include "support/healthz_router.h"
#include "support/step_name.h"

namespace platform::http {
namespace {

using std::chrono::seconds;
using timeouts::steady;

using testing::healthz_router;
using testing::step_name;
using testing::t0;
// Given as the date in the moments these tests build, so that no answer depends on the wall clock.
constexpr std::time_t fixed_date = 784111777;

const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string get_close = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// Declares 100 body bytes, so a row that supplies fewer leaves the session in the middle of a
// body: "ab" makes two, and 98 more complete it.
const std::string body_head = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";

// The lifecycle test turns each value into a call on the session. Both sent_all and sent_some
// become on_send_done, the first with the whole unsent length and the second with a part of it.
enum class event { receive, peer_closed, sent_all, sent_some, resume, deadline, shed, drain };

// One event at a time `at` seconds after t0 in the loop's turn `turn`, the step it must give,
// and what the session must then hold.
struct beat {
  event what;
  step expected;
  std::string bytes = {};  // for receive; for sent_some, its length is the bytes sent
  int at = 0;
  // Reads are counted per turn: beats with the same number share one allowance, and moving to the
  // next number gives a new one.
  std::uint64_t turn = 1;
  // From here on an empty optional means "not checked", so {} in a row skips the field rather than
  // expecting nothing. Rows fill these members by position, so a member added in the middle would
  // shift their values.
  std::optional<std::string> unsent_starts = {};  // for a send: the start of what it sends
  // Relative to the beat, not to t0: a deadline set for 60 at second 0 and left alone is written
  // as 59 in a beat at second 1.
  std::optional<int> deadline_in = {};            // seconds from this beat's time
  std::optional<bool> closes = {};                // for a send: whether it says "Connection: close"
};

// The beats run in order on one session, so a beat depends on the state that those before it left
// behind.
struct lifecycle_case {
  const char* name;
  std::vector<beat> beats;
};

// The send has 60 seconds; once everything is out, that deadline gives way to the 75 seconds
// allowed for the next request.
std::vector<beat> answered_then_idle() {
  return {{event::receive, step::send, get, 0, 1, "HTTP/1.1 200 OK\r\n", 60},
          {event::sent_all, step::receive, {}, 0, 1, {}, 75}};
}

// The body is never finished, as only 17 of its 100 bytes arrive. A resume here can therefore come
// only from the limit on reads, not from a request being complete.
std::vector<beat> fills_a_turn(std::uint64_t turn = 1) {
  // A body arriving a byte a read: the sixteenth read of a turn ends it.
  std::vector<beat> beats = {{event::receive, step::receive, body_head + "a", 0, turn}};
  // The head with its first body byte was read 1, so the loop adds reads 2 to 15 and leaves the
  // sixteenth to the line after it.
  for (int i = 2; i < reads_per_turn; ++i) {
    beats.push_back({event::receive, step::receive, "a", 0, turn});
  }
  beats.push_back({event::receive, step::resume, "a", 0, turn});
  // More input in the same turn (a receive that stays armed) is kept for the next turn.
  beats.push_back({event::receive, step::resume, "a", 0, turn});
  // The kept seventeenth byte is taken in now. With 83 bytes still missing the session has nothing
  // to answer, so it asks for more input.
  beats.push_back({event::resume, step::receive, {}, 0, turn + 1});
  return beats;
}

std::vector<beat> answers_sent_while_input_is_left_over() {
  // A turn's reads of kept input answer the GET at its front and leave part of the body after
  // it: the answer goes out while that part waits, and only what is left of it counts against
  // max_unread_bytes, so more input is still taken.
  const std::string big = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n";
  return {{event::receive, step::send, get},
          {event::receive, step::hold, get + big + std::string(40'000, 'b')},
          {event::sent_all, step::send, {}, 0, 1, "HTTP/1.1 200 OK\r\n"},
          {event::receive, step::wait, get},
          {event::sent_all, step::resume},
          {event::resume, step::send, {}, 0, 2, "HTTP/1.1 200 OK\r\n"}};
}

// Counts like fills_a_turn, but here the kept byte completes the body: 1 + 14 + 1 + 1 = 17. No
// more input follows, so the answer has to come out of on_resume; a session that waited for
// another read would never give it.
std::vector<beat> a_read_past_the_turn_is_kept() {
  // The body's last byte is the seventeenth read of the turn: kept, and answered a turn later.
  const std::string head = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n";
  std::vector<beat> beats = {{event::receive, step::receive, head + "a"}};
  for (int i = 2; i < reads_per_turn; ++i) beats.push_back({event::receive, step::receive, "a"});
  beats.push_back({event::receive, step::resume, "a"});
  beats.push_back({event::receive, step::resume, "a"});
  beats.push_back({event::resume, step::send, {}, 0, 2, "HTTP/1.1 200 OK\r\n"});
  return beats;
}

std::vector<beat> shut_after_a_read_past_the_turn() {
  // The client shuts its side while its request's last byte waits for the next turn: that byte
  // is still answered, and the connection closed after the answer.
  std::vector<beat> beats = a_read_past_the_turn_is_kept();
  beats.pop_back();
  beats.push_back({event::peer_closed, step::resume});
  beats.push_back({event::resume, step::send, {}, 0, 2, "HTTP/1.1 200 OK\r\n"});
  beats.push_back({event::sent_all, step::close, {}, 0, 2});
  return beats;
}

std::vector<beat> a_large_read_in_the_next_turn() {
  // Input kept from a used-up turn, then a read in the next turn before the loop's resume: a
  // turn's reads of it are taken and the rest waits for the resume, however much is left, as
  // this turn's resume is not owed yet.
  const std::string head = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  std::vector<beat> beats = {{event::receive, step::receive, head + "a"}};
  for (int i = 2; i < reads_per_turn; ++i) beats.push_back({event::receive, step::receive, "a"});
  beats.push_back({event::receive, step::resume, "a"});
  beats.push_back({event::receive, step::resume, std::string(read_chunk_bytes, 'b')});
  beats.push_back({event::receive, step::resume, std::string(2 * max_unread_bytes, 'b'), 0, 2});
  return beats;
}

// The send ends in turn 1, which has already spent a read on the first request, and the 40,000
// body bytes do not fit in the rest of it. Hence the resume, with the answer only in turn 2. The
// 50 seconds expected at second 10 point to t0 + 60, the same time as in the first beat, so
// putting the work off does not move the deadline.
std::vector<beat> kept_input_a_turn_at_a_time() {
  // Input kept during a send is answered at most a turn's reads at a time.
  const std::string big = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n";
  return {{event::receive, step::send, get, 0, 1, {}, 60},
          {event::receive, step::hold, big + std::string(40'000, 'b')},
          {event::sent_all, step::resume, {}, 10, 1, {}, 50},
          {event::resume, step::send, {}, 10, 2, "HTTP/1.1 200 OK\r\n"}};
}

std::vector<beat> a_receive_armed_past_the_turn_is_held() {
  // io_uring's receive stays armed after step::resume: what it brings in the same turn is
  // kept up to max_unread_bytes, then no more is taken until the turn the loop owes.
  const std::string head = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  std::vector<beat> beats = {{event::receive, step::receive, head + "a"}};
  for (int i = 2; i < reads_per_turn; ++i) beats.push_back({event::receive, step::receive, "a"});
  beats.push_back({event::receive, step::resume, "a"});
  const std::string read(read_chunk_bytes, 'b');
  for (std::size_t kept = read.size(); kept <= max_unread_bytes; kept += read.size()) {
    beats.push_back({event::receive, step::resume, read});
  }
  beats.push_back({event::receive, step::hold, read});
  // The stopped receive reports its end in the same turn: the resume is still owed.
  beats.push_back({event::resume, step::resume, {}, 0, 1});
  beats.push_back({event::resume, step::resume, {}, 0, 2});
  beats.push_back({event::resume, step::receive, {}, 0, 3});
  return beats;
}

// Whole requests are added until the total has just passed max_unread_bytes, so a single receive
// during the send goes over the limit and must give hold, where a smaller one gives wait.
std::vector<beat> not_reading_its_answers() {
  std::string flood;
  while (flood.size() <= max_unread_bytes) flood += get;
  return {{event::receive, step::send, get}, {event::receive, step::hold, flood}};
}

const std::vector<lifecycle_case> lifecycle_cases = {
    {"answered, then waits for the next request with the idle timeout", answered_then_idle()},
    {"a fresh connection must send its head within the head timeout",
     {{event::receive, step::receive, "GET /hea", 0, 1, {}, 60}}},
    {"empty lines in reads of their own buy no time: one is ignored, a second refused",
     {{event::receive, step::receive, "\r\n", 0, 1, {}, 60},
      {event::receive, step::send, "\r\n", 59, 1, "HTTP/1.1 400 Bad Request\r\n"}}},
    {"a body that stops arriving gets 408, then lingers until the client closes",
     {{event::receive, step::receive, body_head + "ab"},
      {event::deadline, step::send, {}, 60, 1, "HTTP/1.1 408 Request Timeout\r\n", 60},
      {event::sent_all, step::linger, {}, 60, 1, {}, 5},
      {event::receive, step::receive, "late bytes"},
      {event::peer_closed, step::close}}},
    {"a head that stops arriving is closed without a word",
     {{event::receive, step::receive, "GET /healthz HTTP/1.1\r\n"},
      {event::deadline, step::close, {}, 60}}},
    {"an idle connection at its deadline is closed",
     {{event::receive, step::send, get},
      {event::sent_all, step::receive},
      {event::deadline, step::close, {}, 75}}},
    {"answers the client does not take by their deadline: closed",
     {{event::receive, step::send, get}, {event::deadline, step::close, {}, 60}}},
    {"a send deadline starts with the send and again with every part that goes out",
     {{event::receive, step::send, get, 0, 1, {}, 60},
      {event::sent_some, step::send, "HTTP/", 30, 1, "1.1 200 OK\r\n", 60},
      {event::sent_all, step::receive, {}, 31, 1, {}, 75}}},
    {"shed while a body arrives: 503, then closed without lingering",
     {{event::receive, step::receive, body_head + "ab"},
      {event::shed, step::send, {}, 1, 1, "HTTP/1.1 503 Service Unavailable\r\n"},
      {event::sent_all, step::close}}},
    {"shed with answers queued: they are dropped and the connection closed",
     {{event::receive, step::send, get}, {event::shed, step::close}}},
    {"shed while lingering: closed",
     {{event::receive, step::send, get_close},
      {event::sent_all, step::linger},
      {event::shed, step::close}}},
    {"a closing request is answered, then the connection lingers, dropping up to 1 MiB",
     {{event::receive, step::send, get_close, 0, 1, "HTTP/1.1 200 OK\r\n"},
      {event::receive, step::wait, get},
      {event::sent_all, step::linger, {}, 0, 1, {}, 5},
      {event::receive, step::receive, std::string(std::size_t{1} << 20, 'x')},
      {event::receive, step::close, "x"}}},
    {"input after a closing request is dropped, however much comes",
     {{event::receive, step::send, get_close},
      {event::receive, step::wait, std::string(max_unread_bytes + 1, 'x')},
      {event::sent_all, step::linger}}},
    {"a trailer line whose CR and LF come in different reads ends there",
     {{event::receive, step::receive,
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1"},
      {event::receive, step::receive, ";x=1\r\nx\r\n1\r\ny\r\n0\r\nTrailer: t\r"},
      {event::receive, step::receive, "\n\r"},
      {event::receive, step::send, "\n", 0, 1, "HTTP/1.1 200 OK\r\n"}}},
    {"a chunked body's data and the request after it are no lines of the body",
     {{event::receive, step::send,
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\na\nb\r\n0\r\n\r\n"
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nc\nd",
       0, 1, "HTTP/1.1 200 OK\r\n"},
      {event::sent_all, step::receive}}},
    {"input that comes during a send is answered after it",
     {{event::receive, step::send, get},
      {event::receive, step::wait, get},
      {event::sent_all, step::send, {}, 0, 1, "HTTP/1.1 200 OK\r\n"},
      {event::sent_all, step::receive}}},
    {"input kept during one send after another: each is answered after its send",
     {{event::receive, step::send, get},
      {event::receive, step::wait, get},
      {event::sent_all, step::send, {}, 0, 1, "HTTP/1.1 200 OK\r\n"},
      {event::receive, step::wait, get},
      {event::sent_all, step::send, {}, 0, 1, "HTTP/1.1 200 OK\r\n"},
      {event::sent_all, step::receive}}},
    {"answers sent while kept input is left over: only what is left counts against the limit",
     answers_sent_while_input_is_left_over()},
    {"the client shuts its side after its request: answered, then closed",
     {{event::receive, step::send, get},
      {event::peer_closed, step::wait},
      {event::sent_all, step::close}}},
    {"a client that does not read its answers is not read either", not_reading_its_answers()},
    {"input kept during a send: up to the limit, then no more is read",
     {{event::receive, step::send, get},
      {event::receive, step::wait, std::string(max_unread_bytes, 'x')},
      {event::receive, step::hold, "x"}}},
    {"input kept during a send is answered a turn's reads at a time",
     kept_input_a_turn_at_a_time()},
    {"a read past the turn is kept for the next", a_read_past_the_turn_is_kept()},
    {"the client shuts its side after a read past the turn: that read is still answered",
     shut_after_a_read_past_the_turn()},
    {"a large read in the turn after a used-up one waits for the resume",
     a_large_read_in_the_next_turn()},
    {"a receive that stays armed past the turn: kept up to the limit, then held",
     a_receive_armed_past_the_turn_is_held()},
    {"one connection takes at most a turn's reads before the others", fills_a_turn()},
    // The Asio loop's first turn is its turn 0: a new session gets a whole turn there too.
    {"a connection's first turn is whole, also the loop's turn 0", fills_a_turn(0)},
    {"draining, an idle connection gets a grace for a request on its way, answered with close",
     {{event::receive, step::send, get},
      {event::sent_all, step::receive, {}, 0, 1, {}, 75},
      {event::drain, step::receive, {}, 10, 1, {}, 1},
      {event::receive, step::send, get, 10, 1, "HTTP/1.1 200 OK\r\n", {}, true},
      {event::sent_all, step::linger, {}, 10, 1, {}, 5},
      {event::peer_closed, step::close}}},
    {"draining, an idle connection lingers after its grace: no reset for a request crossing",
     {{event::drain, step::receive, {}, 0, 1, {}, 1},
      {event::deadline, step::linger, {}, 1, 1, {}, 5},
      {event::receive, step::receive, get},
      {event::peer_closed, step::close}}},
    {"draining, a request in progress keeps its deadline and is answered with close",
     {{event::receive, step::receive, body_head + "ab", 0, 1, {}, 60},
      {event::drain, step::receive, {}, 1, 1, {}, 59},
      {event::receive, step::send, std::string(98, 'c'), 2, 1, "HTTP/1.1 200 OK\r\n", {}, true},
      {event::sent_all, step::linger}}},
    {"draining, a head still arriving keeps its deadline and is answered with close",
     {{event::receive, step::receive, "GET /healthz HTTP/1.1\r\n", 0, 1, {}, 60},
      {event::drain, step::receive, {}, 1, 1, {}, 59},
      {event::receive, step::send, "Host: x\r\n\r\n", 3, 1, "HTTP/1.1 200 OK\r\n", {}, true},
      {event::sent_all, step::linger}}},
    {"draining, answers being sent go out as they are; then the grace",
     {{event::receive, step::send, get},
      {event::drain, step::wait, {}, 5},
      {event::sent_all, step::receive, {}, 6, 1, {}, 1}}},
    {"draining, a closing answer already sent: it lingers on",
     {{event::receive, step::send, get_close},
      {event::sent_all, step::linger},
      {event::drain, step::receive},
      {event::peer_closed, step::close}}},
};

// Drives a new session through each row's beats, checking every step it gives.
void run_lifecycle(const std::vector<lifecycle_case>& rows) {
  for (const lifecycle_case& row : rows) {
    SCOPED_TRACE(row.name);
    session s = make_session(healthz_router(), {.now = t0, .date = fixed_date, .turn = 1});
    int index = 0;
    for (const beat& b : row.beats) {
      SCOPED_TRACE("beat " + std::to_string(index++));
      const moment m{.now = t0 + seconds(b.at), .date = fixed_date, .turn = b.turn};
      step got = step::wait;
      switch (b.what) {
        case event::receive:
          got = on_receive(s, b.bytes, m);
          break;
        case event::peer_closed:
          got = on_peer_closed(s, m);
          break;
        case event::sent_all:
          got = on_send_done(s, unsent(s).size(), m);
          break;
        case event::sent_some:
          got = on_send_done(s, b.bytes.size(), m);
          break;
        case event::resume:
          got = on_resume(s, m);
          break;
        case event::deadline:
          got = on_deadline(s, m);
          break;
        case event::shed:
          got = on_shed(s, m);
          break;
        case event::drain:
          got = on_drain(s, m);
          break;
      }
      ASSERT_STREQ(step_name(got), step_name(b.expected));
      if (b.unsent_starts) {
        EXPECT_TRUE(unsent(s).starts_with(*b.unsent_starts)) << unsent(s);
      }
      if (b.closes) {
        const bool says_close = unsent(s).find("\r\nConnection: close\r\n") != std::string::npos;
        EXPECT_EQ(says_close, *b.closes) << unsent(s);
      }
      if (b.deadline_in) {
        EXPECT_EQ(deadline(s), m.now + seconds(*b.deadline_in));
      }
    }
  }
}

TEST(session, lifecycle) { run_lifecycle(lifecycle_cases); }

// Shedding exists to get memory back, so it is not enough that buffers go when the connection
// closes: held_bytes must drop within the call itself.
TEST(session, shedding_lets_go_of_the_buffers_at_once) {
  const moment m{.now = t0, .date = fixed_date, .turn = 1};
  session s = make_session(healthz_router(), m);
  const std::string big_head =
      "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  EXPECT_EQ(on_receive(s, big_head + std::string(200'000, 'b'), m), step::receive);
  EXPECT_GE(held_bytes(s), 200'000u);
  // The step is send because a 503 still has to go out. The 200,000 body bytes must be gone before
  // that send has even begun; the 1,024 leaves room for the short answer.
  EXPECT_EQ(on_shed(s, m), step::send);
  EXPECT_LT(held_bytes(s), 1024u);

  // A body in progress, or input kept during a send: either goes, shed or released.
  for (bool shed : {true, false}) {
    for (bool sending : {true, false}) {
      SCOPED_TRACE(std::string(shed ? "shed" : "released") + (sending ? ", input kept" : ""));
      session t = make_session(healthz_router(), m);
      if (sending) {
        EXPECT_EQ(on_receive(t, get, m), step::send);
      }
      // The step is left unchecked because it differs: receive while a body is being read, wait
      // when the bytes are kept behind an unfinished send.
      on_receive(t, big_head + std::string(20'000, 'b'), m);
      EXPECT_GE(held_bytes(t), 20'000u);
      if (shed) {
        // Here too the step depends on the case: close when answers are queued, send when a 503
        // can still be given. The memory must be back either way.
        on_shed(t, m);
      } else {
        release(t);
      }
      EXPECT_LT(held_bytes(t), 1024u);
    }
  }
}

// Kept input has to show up in held_bytes, or a client could make a session hold memory that
// shedding does not see.
TEST(session, input_kept_during_a_send_counts_as_held) {
  const moment m{.now = t0, .date = fixed_date, .turn = 1};
  session s = make_session(healthz_router(), m);
  EXPECT_EQ(on_receive(s, get, m), step::send);
  const std::string post = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 30000\r\n\r\n" +
                           std::string(30'000, 'b');
  EXPECT_EQ(on_receive(s, post, m), step::wait);
  EXPECT_GE(held_bytes(s), post.size());
  // Once answered, the input is let go: the session holds what one that read the same request
  // straight from the loop holds (the body's buffer may stay for the next request).
  EXPECT_EQ(on_send_done(s, unsent(s).size(), m), step::send);
  const moment next_turn{.now = t0, .date = fixed_date, .turn = 2};
  EXPECT_EQ(on_send_done(s, unsent(s).size(), next_turn), step::receive);
  session direct = make_session(healthz_router(), m);
  EXPECT_EQ(on_receive(direct, post, m), step::send);
  EXPECT_EQ(on_send_done(direct, unsent(direct).size(), m), step::receive);
  // Measured against a second session rather than a fixed number, as the body's buffer may
  // legitimately remain in both. What the first may hold beyond that is less than one
  // read_chunk_bytes.
  EXPECT_LT(held_bytes(s), held_bytes(direct) + read_chunk_bytes);
}

// A stand-in for a loop's connection, as the shared loop code sees it.
struct fake_connection {
  // A default moment is enough, since the sweep test writes the deadlines it needs and the
  // shedding test uses none.
  http::session session = make_session(healthz_router(), {});
  // Set by hand in the shedding test, independently of what the session really holds, so that the
  // sizes can be chosen freely.
  std::size_t held = 0;
  fake_connection* prev = nullptr;
  fake_connection* next = nullptr;
};

TEST(loops, shedding_takes_the_largest_first_and_stops_under_the_target) {
  loops::connection_list<fake_connection> list;
  std::vector<fake_connection*> all;
  // Deliberately not in order of size, so that shedding in list order would pick 10,000 first and
  // fail.
  for (std::size_t held : {10'000u, 400'000u, 30'000u, 500'000u, 20'000u}) {
    auto* c = new fake_connection;
    c->held = held;
    // Adding a connection does not count its bytes, so the total is kept here; it has to match the
    // sum of the members' held.
    list.held += held;
    list.add(c);
    all.push_back(c);
  }
  std::vector<fake_connection*> order;
  std::vector<std::size_t> shed;
  // 960,000 held against a budget of 600,000, shed down to 75% of it: the two largest go.
  loops::shed_largest(list, 600'000, order, [&](fake_connection* c) {
    // The size is noted before destroy, after which c must not be touched.
    shed.push_back(c->held);
    list.destroy(c);
  });
  EXPECT_EQ(shed, (std::vector<std::size_t>{500'000, 400'000}));
  EXPECT_EQ(list.held, 60'000u);
}

TEST(loops, a_sweep_gives_memory_back_and_expires_what_is_due) {
  loops::connection_list<fake_connection> list;
  auto* due = new fake_connection;
  auto* later = new fake_connection;
  // Written straight into the session's clock instead of being reached through events. A deadline
  // equal to the sweep's time must already count as due, while one a second later must not.
  state_of(due->session).clock.deadline = t0;
  state_of(later->session).clock.deadline = t0 + seconds(1);
  list.add(due);
  list.add(later);
  loops::memory_trim trim;
  trim.count_close();
  std::vector<fake_connection*> expired;
  // The callback only records the connection, so the check below sees exactly which ones the sweep
  // handed over.
  EXPECT_TRUE(loops::sweep(list, trim, t0, [&](fake_connection* c) { expired.push_back(c); }));
  EXPECT_EQ(expired, std::vector<fake_connection*>{due});
  EXPECT_EQ(trim.closed, 0u);  // after a single close, not only after many
}

TEST(loops, accepting_pauses_only_for_want_of_descriptors_or_memory) {
  namespace asio_error = boost::asio::error;
  // The errors that pause are shortages, of descriptors in the process or the whole system, or of
  // buffers or memory, where trying again at once would likely fail the same way. The other two do
  // not signal a shortage, so accepting goes on.
  const struct {
    boost::system::error_code error;
    bool pause;
  } cases[] = {
      {asio_error::no_descriptors, true},
      {asio_error::no_buffer_space, true},
      {asio_error::no_memory, true},
      {make_error_code(boost::system::errc::too_many_files_open_in_system), true},
      {asio_error::access_denied, false},
      {asio_error::connection_aborted, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.error.message());
    EXPECT_EQ(listeners::out_of_descriptors(row.error), row.pause);
  }
}

TEST(session, lifecycle_at_its_ends) {
  const std::string bad = "GET /healthz HTTP/1.1\r\n\r\n";  // no Host: 400, closing
  run_lifecycle({
      {"a lingering connection at its deadline is closed",
       {{event::receive, step::send, get_close},
        {event::sent_all, step::linger, {}, 0, 1, {}, 5},
        {event::deadline, step::close, {}, 5}}},
      {"the client shuts its side before a closing answer is sent: closed after it, no linger",
       {{event::receive, step::send, get_close},
        {event::peer_closed, step::wait},
        {event::sent_all, step::close}}},
      {"draining, a body that stops arriving still gets its 408",
       {{event::receive, step::receive, body_head + "ab", 0, 1, {}, 60},
        {event::drain, step::receive, {}, 1, 1, {}, 59},
        {event::deadline, step::send, {}, 60, 1, "HTTP/1.1 408 Request Timeout\r\n"}}},
      {"input kept during a send past a refused request: one answer, the rest dropped",
       {{event::receive, step::send, get},
        {event::receive, step::wait, bad + std::string(2 * read_chunk_bytes, 'x')},
        {event::sent_all, step::send, {}, 0, 1, "HTTP/1.1 400 Bad Request\r\n"},
        {event::sent_all, step::linger}}},
  });
}

}  // namespace
}  // namespace platform::http
