// The Asio loop when accepting fails. Out of descriptors (the process's open-file limit
// reached, as under a flood of clients) it stops accepting for a moment rather than spin on
// the failing accept, and accepts the waiting client once a descriptor is free again; for any
// other failure it goes on with the next client at once.
//
// This executable's own accept counts the loop's accepts, or fails one, before the C
// library's: an executable of its own, so no other test runs with it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/serving/server.h"
#include "support/loopback.h"
#include "support/next_symbol.h"

namespace {

using platform::http::testing::next_symbol;

std::atomic<int> accepts{0};
// The next accept fails with this errno (0: it does not fail).
std::atomic<int> accept_error{0};

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): a stand-in for the C library's call, with its signature
extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  static const auto real = next_symbol<int (*)(int, sockaddr*, socklen_t*)>("accept");
  ++accepts;
  if (const int error = accept_error.exchange(0); error != 0) {
    errno = error;
    return -1;
  }
  return real(fd, address, length);
}

namespace platform::http {
namespace {

constexpr std::string_view get_health = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view answered = "HTTP/1.1 200 OK\r\n";

// One loop serving on a thread of its own until drained, and answered once: the calls the
// loop makes for every client have been made, as UndefinedBehaviorSanitizer's first check of
// a class's calls needs a descriptor (a pipe) that these tests leave none for.
struct test_server {
  router routes;
  std::stop_source drain;
  std::promise<unsigned short> listening;
  std::future<status> served;
  unsigned short port = 0;

  test_server() {
    add_route(routes, "/healthz", [](response& res, const request&) { res.body = "OK"; });
    serve_options options;
    options.address = "127.0.0.1";
    options.threads = 1;
    options.drain = drain.get_token();
    options.on_listening = [this](unsigned short p) { listening.set_value(p); };
    served = std::async(std::launch::async, [this, options] { return serve(routes, options); });
    auto port_future = listening.get_future();
    if (port_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      port = port_future.get();
      testing::raw_client first(port);
      first.send(get_health);
      first.receive_at_least(answered.size());
    }
  }
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;
  ~test_server() {
    drain.request_stop();
    if (served.valid()) served.wait();
  }
};

// A connection to `port`, its request sent, whose accept finds no descriptor free: every
// number below the lowered limit is taken until the result is destroyed.
struct client_without_descriptor {
  int client = -1;
  rlimit before{};
  std::vector<int> fillers;

  explicit client_without_descriptor(unsigned short port) {
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return;
    const timeval patience{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::getrlimit(RLIMIT_NOFILE, &before);
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(client) + 64;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      ::send(client, get_health.data(), get_health.size(), MSG_NOSIGNAL);
    }
  }
  client_without_descriptor(const client_without_descriptor&) = delete;
  client_without_descriptor& operator=(const client_without_descriptor&) = delete;
  ~client_without_descriptor() {
    free_descriptors();
    if (client >= 0) ::close(client);
  }
  void free_descriptors() {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &before);
  }
  // What the server has sent so far, waiting for it when `wait`.
  std::string received(bool wait) const {
    char bytes[answered.size()] = {};
    const ssize_t n = ::recv(client, bytes, sizeof bytes, wait ? MSG_WAITALL : MSG_DONTWAIT);
    return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : std::string();
  }
};

TEST(asio_descriptors, a_client_waiting_for_a_free_descriptor_is_served_once_there_is_one) {
  test_server server;
  ASSERT_NE(server.port, 0);
  client_without_descriptor client(server.port);
  ASSERT_GE(client.client, 0);
  ASSERT_FALSE(client.fillers.empty());
  // The loop meets the limit once per pause (50 ms), rather than trying again at once. What it
  // did is judged once descriptors are free: a failure's message needs some.
  const int accepts_before = accepts;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int tries = accepts - accepts_before;
  const std::string early = client.received(false);
  client.free_descriptors();
  EXPECT_GE(tries, 1) << "the loop never tried to accept";
  EXPECT_LE(tries, 20) << "the loop spins on a full descriptor table";
  EXPECT_EQ(early, "") << "answered with no descriptor free";
  EXPECT_EQ(client.received(true).substr(0, answered.size()), answered);
  ::close(std::exchange(client.client, -1));  // the drain then has no connection to wait for
  server.drain.request_stop();
  ASSERT_EQ(server.served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const status served = server.served.get();
  EXPECT_FALSE(served.has_value()) << served->text;
}

// An accept that fails for another reason (here a firewall's refusal, EPERM) costs no pause:
// the loop accepts the next client at once. (Asio itself accepts again after a client that
// gave up in the backlog.)
TEST(asio_descriptors, an_accept_that_fails_otherwise_is_tried_again_at_once) {
  test_server server;
  ASSERT_NE(server.port, 0);
  accept_error = EPERM;
  testing::raw_client first(server.port);  // its accept fails; it is taken next
  testing::raw_client next(server.port);
  next.send(get_health);
  next.receive_at_least(answered.size());
  EXPECT_EQ(accept_error, 0) << "accept never failed";
  EXPECT_EQ(next.received.substr(0, answered.size()), answered);
}

}  // namespace
}  // namespace platform::http
