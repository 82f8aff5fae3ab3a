// How a loop lets go of the connections it gave up, without sockets: a connection is deleted
// only once nothing of its loop names it any more.
#include "platform/http/serving/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#ifdef __linux__
#include "platform/http/serving/linux/linux_loops.h"
#endif

namespace platform::http::loops {
namespace {

// What the lists need of a connection, and a record of its deletion.
struct fake_connection {
  fake_connection* prev = nullptr;
  fake_connection* next = nullptr;
  std::size_t held = 0;
  bool queued = false;
  bool named = false;  // the loop still holds its address elsewhere (a submission, a list)
  bool* deleted = nullptr;

  ~fake_connection() { *deleted = true; }
};

bool named(const fake_connection* c) { return c->named; }

// A loop that throws fails the run as "serve: <what>", and the other loops are stopped.
TEST(loops_test, a_loop_that_throws_fails_the_run_and_stops_the_others) {
  std::atomic<bool> stopped{false};
  const loop_control control{.stop_all = [&] { stopped = true; }, .drain_all = [] {}};
  const auto run = [&](unsigned i) -> status {
    if (i == 1) throw std::runtime_error("no luck");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stopped && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  };
  const status error = run_loops(2, run, control, serve_options{});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "serve: no luck");
  EXPECT_TRUE(stopped);
}

// Loops that end without a failure (as after a drain) stop no other loop.
TEST(loops_test, loops_that_end_without_a_failure_stop_no_other) {
  std::atomic<bool> stopped{false};
  const loop_control control{.stop_all = [&] { stopped = true; }, .drain_all = [] {}};
  const auto run = [](unsigned) -> status { return std::nullopt; };
  EXPECT_FALSE(run_loops(3, run, control, serve_options{}));
  EXPECT_FALSE(stopped);
}

TEST(loops_test, a_given_up_connection_is_deleted_once_nothing_names_it) {
  bool deleted = false;  // before the list, which deletes what it still holds as it goes
  connection_list<fake_connection> closing;
  memory_trim trim;
  auto* c = new fake_connection{.named = true, .deleted = &deleted};
  closing.add(c);
  delete_unnamed(closing, trim, named);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(trim.closed, 0U);

  c->named = false;
  delete_unnamed(closing, trim, named);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(closing.first, nullptr);
  EXPECT_EQ(trim.closed, 1U);
}

// A connection given up while it waits for a later turn, or while the turns of the others are
// resumed, leaves the resume list as it is given up: it is not resumed, and it is deleted.
TEST(loops_test, a_connection_given_up_while_it_waits_for_its_turn_is_deleted_and_not_resumed) {
  bool deleted[3] = {};
  connection_list<fake_connection> closing;
  resume_list<fake_connection> resume;
  memory_trim trim;
  fake_connection* c[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = new fake_connection{.deleted = &deleted[i]};
    resume.add(c[i]);
  }
  auto give_up = [&](fake_connection* gone) {
    resume.remove(gone);
    closing.add(gone);
  };
  give_up(c[0]);  // before the resume list runs
  int resumed = 0;
  resume.run([&](fake_connection* r) {
    ++resumed;
    if (r == c[1]) give_up(c[2]);  // while it runs, before its turn
  });
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(resume.empty());
  delete_unnamed(closing, trim, named);
  EXPECT_TRUE(deleted[0]);
  EXPECT_FALSE(deleted[1]);
  EXPECT_TRUE(deleted[2]);
  delete c[1];
}

#ifdef __linux__
// A Linux loop sweeps for expired connections once a second of its clock, so a connection
// past its deadline is let go of at most a second late.
TEST(loops_test, a_linux_loop_sweeps_once_a_second) {
  using namespace std::chrono_literals;
  linux_loops::schedule s;
  const auto start = s.now;
  int sweeps = 0;
  const auto expire_due = [&] {
    ++sweeps;
    return true;
  };
  const std::pair<std::chrono::milliseconds, int> steps[] = {
      {999ms, 0}, {1000ms, 1}, {1999ms, 1}, {2000ms, 2}};
  for (const auto& [after, expected] : steps) {
    s.now = start + after;
    s.sweep(expire_due);
    EXPECT_EQ(sweeps, expected) << after.count() << " ms after the start";
  }
}
#endif

// The Linux loops' own code (linux_loops.cpp) is not in a build of the Asio loop.
#if defined(__linux__) && !defined(VT_ASIO_LOOP)
// A Linux loop waits for events until its next sweep or the end of its accept backoff, in
// whole milliseconds rounded up, a second at most; not at all with work left, a sweep
// unfinished, or either time already come.
TEST(loops_test, a_linux_loop_waits_until_its_next_timer) {
  using namespace std::chrono_literals;
  struct row {
    const char* name;
    std::chrono::microseconds sweep_in;                  // the next sweep, from now
    std::optional<std::chrono::microseconds> resume_in;  // accepting paused until then
    bool work_left;
    bool sweep_unfinished;
    int wait;
  };
  const row rows[] = {
      {"the sweep ahead", 400ms, {}, false, false, 400},
      {"part of a millisecond ahead", 500us, {}, false, false, 1},
      {"the sweep due now", 0ms, {}, false, false, 0},
      {"the sweep overdue", -3ms, {}, false, false, 0},
      {"the sweep far ahead", 5s, {}, false, false, 1000},
      {"work left", 400ms, {}, true, false, 0},
      {"a sweep unfinished", 400ms, {}, false, true, 0},
      {"accepting again first", 400ms, 50ms, false, false, 50},
      {"accepting again overdue", 400ms, -1ms, false, false, 0},
      {"the sweep before accepting again", 20ms, 50ms, false, false, 20},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    linux_loops::schedule s;
    s.next_sweep = s.now + r.sweep_in;
    s.sweep_unfinished = r.sweep_unfinished;
    if (r.resume_in) {
      s.accepting = false;
      s.accept_resume = s.now + *r.resume_in;
    }
    EXPECT_EQ(s.wait_milliseconds(r.work_left), r.wait);
  }
}
#endif

}  // namespace
}  // namespace platform::http::loops
