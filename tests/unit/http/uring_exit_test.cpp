// The io_uring loop leaving `run` by an error while connections are open: whatever the kernel
// was asked to do for them (a multishot receive into the loop's buffers, a multishot accept on
// its listening socket) must end with it, or the kernel goes on accepting clients and copying
// their bytes into memory the loop has given back.
//
// The failure is injected by this executable's own `syscall`, which the server's io_uring
// calls reach before the C library's: it fails one io_uring_enter when asked to.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/serving/loops.h"
#include "platform/http/serving/server.h"
#include "support/loopback.h"

namespace {

std::atomic<bool> fail_next_enter{false};

}  // namespace

// Every system call the server makes through syscall(2) comes here: the io_uring ones take at
// most six arguments, all passed on as they came.
extern "C" long syscall(long number, ...) {  // NOLINT(cert-dcl50-cpp): forwards syscall(2)
  va_list list;
  va_start(list, number);
  long args[6];
  for (long& a : args) a = va_arg(list, long);
  va_end(list);
  if (number == __NR_io_uring_enter && fail_next_enter.exchange(false)) {
    errno = EIO;
    return -1;
  }
  using real_syscall = long (*)(long, ...);
  static const auto real = reinterpret_cast<real_syscall>(::dlsym(RTLD_NEXT, "syscall"));
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace platform::http {
namespace {

using testing::raw_client;

constexpr std::string_view get_health = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(io_uring_loop, leaving_by_an_error_ends_its_connections_and_its_listening_socket) {
  if (loops::chosen_socket_loop() != loops::socket_loop::io_uring) {
    GTEST_SKIP() << "the kernel gives this process no io_uring";
  }
  router routes;
  add_route(routes, "/healthz", [](response& res, const request&) { res.body = "OK"; });
  std::promise<unsigned short> listening;
  std::promise<std::optional<failure>> served_promise;
  std::promise<void> checked;
  // The loop's thread lives on after serve returns, as the process's main thread does: a
  // thread's end would let go of what its ring still holds.
  std::thread server([&] {
    serve_options options;
    options.address = "127.0.0.1";
    options.threads = 1;
    options.on_listening = [&](unsigned short p) { listening.set_value(p); };
    served_promise.set_value(serve(routes, options));
    checked.get_future().wait();
  });
  const unsigned short port = listening.get_future().get();

  // Keep-alive clients, each answered once: the loop holds a receive armed for each.
  std::vector<std::unique_ptr<raw_client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<raw_client>(port));
    clients.back()->send(get_health);
    clients.back()->receive_at_least(1);
    ASSERT_FALSE(clients.back()->received.empty());
    clients.back()->received.clear();
  }
  // The request wakes the loop, whose next io_uring_enter then fails.
  fail_next_enter = true;
  clients[0]->send(get_health);
  const std::optional<failure> served = served_promise.get_future().get();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->text.rfind("serve: io_uring_enter: ", 0), 0u) << served->text;

  // Bytes sent now meet a connection that has ended, not a receive still armed.
  for (auto& c : clients) {
    c->send(get_health);
    c->receive_all();
    EXPECT_TRUE(c->eof) << "a connection stayed open after the loop had ended";
  }
  EXPECT_FALSE(raw_client(port).connected()) << "the listening socket still accepts";
  checked.set_value();
  server.join();
}

}  // namespace
}  // namespace platform::http
