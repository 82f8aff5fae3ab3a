// Requests to end the process: the first asks the drain to stop, any other ends the process.
#include "platform/process/end_requests.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stop_token>

#include "platform/process/process.h"

namespace {

namespace process = platform::process;

// The requests' state is the whole process's, so the statement runs in a child forked before
// any other test of the program has taken a request (this test comes first, and CTest runs each
// test in a program of its own). "fast" forks without running the program again, which a
// launcher such as qemu-user cannot follow.
TEST(end_requests_death, a_second_request_ends_the_process_by_its_signal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        (void)alarm(20);  // a process that goes on ends by SIGALRM instead, failing the test
        std::stop_source drain;
        process::catch_end_requests();
        process::drain_on_end_request(drain);
        (void)kill(getpid(), SIGTERM);
        while (!drain.stop_requested()) usleep(1000);
        (void)kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(end_requests, only_the_first_request_with_a_drain_is_taken) {
  EXPECT_FALSE(process::end_requests::take()) << "no drain yet: the process must end at once";
  std::stop_source drain;
  process::drain_on_end_request(drain);
  EXPECT_FALSE(drain.stop_requested());
  EXPECT_TRUE(process::end_requests::take());
  EXPECT_TRUE(drain.stop_requested());
  EXPECT_FALSE(process::end_requests::take()) << "a second request ends the process";
}

}  // namespace
