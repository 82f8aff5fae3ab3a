// A loop's thread that cannot be started (a pids limit in a container, no memory for its
// stack): serve stops the loops already started, waits for them, and returns the failure,
// rather than unwind past threads still running, which ends the process.
//
// The failure is injected by this executable's own pthread_create, which std::thread reaches
// before the C library's: an executable of its own, so no other test runs with that stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/http/serving/loops.h"
#include "platform/http/serving/server.h"
#include "support/loop_wish.h"
#include "support/loopback.h"

namespace {

// The number of the pthread_create call from now that fails (1: the next); 0: none fails.
std::atomic<int> fail_at{0};
std::atomic<int> calls{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using real_create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<real_create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (fail_at != 0 && ++calls == fail_at) return EAGAIN;
  return real(thread, attr, start, arg);
}

namespace platform::http {
namespace {

using testing::loop_wish;
using testing::raw_client;
using testing::wish_name;

class thread_start_server_test : public ::testing::TestWithParam<loop_wish> {
 protected:
  void SetUp() override { loops::allow_io_uring(GetParam() != loop_wish::epoll); }
  void TearDown() override {
    fail_at = 0;
    loops::allow_io_uring(false);
  }
};

TEST_P(thread_start_server_test, a_loop_thread_that_cannot_start_is_a_serve_failure) {
  router routes;
  add_route(routes, "/healthz", [](response& res, const request&) { res.body = "OK"; });
  // Four loops: serve starts the threads of loops 1, 2 and 3. Each of them fails in turn, the
  // later ones with loops already running.
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(::testing::Message() << "the thread of loop " << failing << " fails to start");
    serve_options options;
    options.address = "127.0.0.1";
    options.threads = 4;
    unsigned short port = 0;
    options.on_listening = [&](unsigned short p) {
      port = p;
      calls = 0;
      fail_at = failing;
    };
    const std::optional<failure> served = serve(routes, options);
    fail_at = 0;
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->text, "serve: Resource temporarily unavailable");
    // Every loop has ended, and its listening socket with it.
    ASSERT_NE(port, 0);
    EXPECT_FALSE(raw_client(port).connected()) << "a listening socket outlived serve";
  }
}

// Loop 0, on the calling thread, does not run once a thread of another could not start.
TEST(thread_start, loop_0_does_not_run_after_a_thread_failed_to_start) {
  std::atomic<bool> loop_0_ran{false};
  const loops::loop_control control{.stop_all = [] {}, .drain_all = [] {}};
  const auto run = [&](unsigned i) -> status {
    if (i == 0) loop_0_ran = true;
    return std::nullopt;
  };
  calls = 0;
  fail_at = 1;
  const status served = loops::run_loops(2, run, control, serve_options{});
  fail_at = 0;
  EXPECT_TRUE(served);
  EXPECT_FALSE(loop_0_ran);
}

INSTANTIATE_TEST_SUITE_P(loops, thread_start_server_test,
                         ::testing::Values(loop_wish::io_uring_where_usable, loop_wish::epoll),
                         wish_name);

}  // namespace
}  // namespace platform::http
