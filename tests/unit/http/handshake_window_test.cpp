// The drain stops listening: a client whose connection the kernel completes in the instant
// between the loop's last accept and the listening socket's close would be reset, though it
// had connected and sent its request. The loop first stops new handshakes, so such a client
// is refused instead (its connect fails, and it may try another instance), or it is accepted
// and answered.
//
// That instant is stretched by this executable's own shutdown and close, which hold the first
// listening socket they are given until the test has let a client try: an executable of its
// own, so no other test runs with those stand-ins.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/serving/loops.h"
#include "platform/http/serving/server.h"
#include "support/loop_wish.h"
#include "support/loopback.h"
#include "support/next_symbol.h"

namespace {

using platform::http::testing::next_symbol;

std::atomic<bool> hold_next_listener{false};
std::atomic<bool> listener_held{false};
std::atomic<bool> listener_released{false};

bool is_listening(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &size) == 0 && on != 0;
}

// Holds the listening socket `fd` open, once, until the test lets it go (a few seconds at most).
void hold_if_listening(int fd) {
  if (!hold_next_listener || !is_listening(fd)) return;
  hold_next_listener = false;
  listener_held = true;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!listener_released && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

extern "C" int shutdown(int fd, int how) {
  using real_shutdown = int (*)(int, int);
  static const auto real = next_symbol<real_shutdown>("shutdown");
  hold_if_listening(fd);
  return real(fd, how);
}

extern "C" int close(int fd) {
  using real_close = int (*)(int);
  static const auto real = next_symbol<real_close>("close");
  hold_if_listening(fd);
  return real(fd);
}

namespace platform::http {
namespace {

using testing::loop_wish;
using testing::raw_client;
using testing::wish_name;

class handshake_window_server_test : public ::testing::TestWithParam<loop_wish> {
 protected:
  void SetUp() override { loops::allow_io_uring(GetParam() != loop_wish::epoll); }
  void TearDown() override {
    hold_next_listener = false;
    listener_released = true;
    loops::allow_io_uring(false);
  }
};

template <class Done>
bool wait_for(Done done, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST_P(handshake_window_server_test,
       a_client_that_connects_as_listening_ends_is_refused_or_served) {
  router routes;
  add_route(routes, "/healthz", [](response& res, const request&) { res.body = "OK"; });
  std::stop_source drain;
  std::promise<unsigned short> listening;
  std::optional<failure> served;
  std::jthread server([&] {
    serve_options options;
    options.address = "127.0.0.1";
    options.threads = 1;
    options.drain = drain.get_token();
    bool listened = false;
    options.on_listening = [&](unsigned short port) {
      listened = true;
      listening.set_value(port);
    };
    served = serve(routes, options);
    // A serve that fails before it listens would leave the test waiting for the port.
    if (!listened) listening.set_value(0);
  });
  const unsigned short port = listening.get_future().get();
  ASSERT_NE(port, 0) << served->text;

  // The loop takes its backlog, then comes to close its listening socket, and is held there.
  listener_held = listener_released = false;
  hold_next_listener = true;
  drain.request_stop();
  ASSERT_TRUE(wait_for([] { return listener_held.load(); }, std::chrono::seconds(5)));

  std::atomic<bool> connected{false};
  std::string answer;
  std::thread client([&] {
    raw_client c(port);
    if (!c.connected()) return;
    connected = true;
    c.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    answer = c.receive_all();
  });
  // Long enough for a handshake on loopback; a client whose handshake is not taken waits for
  // its retransmission (a second), and meets the socket closed.
  wait_for([&] { return connected.load(); }, std::chrono::milliseconds(300));
  listener_released = true;
  client.join();
  server.join();
  EXPECT_FALSE(served) << served->text;
  if (connected) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"))
        << "connected and sent its request, then reset: \"" << answer << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(loops, handshake_window_server_test,
                         ::testing::Values(loop_wish::io_uring_where_usable, loop_wish::epoll),
                         wish_name);

}  // namespace
}  // namespace platform::http
