// The io_uring loop leaving `run` by an error while connections are open: whatever the kernel
// was asked to do for them (a multishot receive into the loop's buffers, a multishot accept on
// its listening socket) must end with it, or the kernel goes on accepting clients and copying
// their bytes into memory the loop has given back. Where the ring cannot even confirm that
// (every io_uring_enter fails), the loop keeps that memory rather than give it back.
//
// The failures are injected by this executable's own `syscall`, which the server's io_uring
// calls reach before the C library's; its own `mmap` and `munmap` watch what the loop maps.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/serving/loops.h"
#include "platform/http/serving/server.h"
#include "support/io_uring_probe.h"
#include "support/loopback.h"

namespace {

std::atomic<bool> fail_next_enter{false};
std::atomic<bool> fail_every_enter{false};

// Private anonymous mappings (the io_uring loop's receive buffers are one), and those of them
// unmapped while every io_uring_enter failed.
std::mutex mappings_mutex;
std::vector<void*> anonymous_mappings;
std::vector<void*> unmapped_while_failing;

template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every system call the server makes through syscall(2) comes here: the io_uring ones take at
// most six arguments, all passed on as they came.
extern "C" long syscall(long number, ...) {  // NOLINT(cert-dcl50-cpp): forwards syscall(2)
  va_list list;
  va_start(list, number);
  long args[6];
  for (long& a : args) a = va_arg(list, long);
  va_end(list);
  if (number == __NR_io_uring_enter && (fail_every_enter || fail_next_enter.exchange(false))) {
    errno = EIO;
    return -1;
  }
  using real_syscall = long (*)(long, ...);
  static const auto real = next_symbol<real_syscall>("syscall");
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  using real_mmap = void* (*)(void*, size_t, int, int, int, off_t);
  static const auto real = next_symbol<real_mmap>("mmap");
  void* p = real(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && (flags & MAP_PRIVATE)) {
    const std::lock_guard lock(mappings_mutex);
    anonymous_mappings.push_back(p);
  }
  return p;
}

extern "C" int munmap(void* addr, size_t length) {
  using real_munmap = int (*)(void*, size_t);
  static const auto real = next_symbol<real_munmap>("munmap");
  if (fail_every_enter) {
    const std::lock_guard lock(mappings_mutex);
    if (std::ranges::find(anonymous_mappings, addr) != anonymous_mappings.end()) {
      unmapped_while_failing.push_back(addr);
    }
  }
  return real(addr, length);
}

namespace platform::http {
namespace {

using testing::raw_client;

constexpr std::string_view get_health = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";

// A server with one io_uring loop on a thread of its own, which lives on after serve returns
// as the process's main thread does: a thread's end would let go of what its ring still holds.
struct uring_server {
  router routes;
  std::promise<unsigned short> listening;
  std::promise<std::optional<failure>> served;
  std::promise<void> checked;
  std::thread thread;
  unsigned short port = 0;

  uring_server() {
    add_route(routes, "/healthz", [](response& res, const request&) { res.body = "OK"; });
    thread = std::thread([this] {
      serve_options options;
      options.address = "127.0.0.1";
      options.threads = 1;
      options.on_listening = [this](unsigned short p) { listening.set_value(p); };
      served.set_value(serve(routes, options));
      checked.get_future().wait();
    });
    port = listening.get_future().get();
  }
  uring_server(const uring_server&) = delete;
  uring_server& operator=(const uring_server&) = delete;
  ~uring_server() {
    checked.set_value();
    thread.join();
  }
};

// Keep-alive clients, each answered once: the loop holds a receive armed for each.
std::vector<std::unique_ptr<raw_client>> answered_clients(unsigned short port) {
  std::vector<std::unique_ptr<raw_client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<raw_client>(port));
    clients.back()->send(get_health);
    clients.back()->receive_at_least(1);
    EXPECT_FALSE(clients.back()->received.empty());
    clients.back()->received.clear();
  }
  return clients;
}

// Bytes sent now meet a connection that has ended, not a receive still armed, and the
// listening socket accepts no more.
void expect_all_ended(std::vector<std::unique_ptr<raw_client>>& clients, unsigned short port) {
  for (auto& c : clients) {
    c->send(get_health);
    c->receive_all();
    EXPECT_TRUE(c->eof) << "a connection stayed open after the loop had ended";
  }
  EXPECT_FALSE(raw_client(port).connected()) << "the listening socket still accepts";
}

TEST(io_uring_loop, leaving_by_an_error_ends_its_connections_and_its_listening_socket) {
  if (!testing::kernel_gives_io_uring())
    GTEST_SKIP() << "the kernel gives this process no io_uring";
  // Nothing here turns io_uring off: it is the loop chosen where the kernel gives it.
  ASSERT_EQ(loops::chosen_socket_loop(), loops::socket_loop::io_uring);
  uring_server server;
  auto clients = answered_clients(server.port);
  // The request wakes the loop, whose next io_uring_enter then fails.
  fail_next_enter = true;
  clients[0]->send(get_health);
  const std::optional<failure> served = server.served.get_future().get();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->text.rfind("serve: io_uring_enter: ", 0), 0u) << served->text;
  expect_all_ended(clients, server.port);
}

TEST(io_uring_loop, a_teardown_the_kernel_cannot_confirm_keeps_the_memory_it_may_use) {
  if (!testing::kernel_gives_io_uring())
    GTEST_SKIP() << "the kernel gives this process no io_uring";
  // Nothing here turns io_uring off: it is the loop chosen where the kernel gives it.
  ASSERT_EQ(loops::chosen_socket_loop(), loops::socket_loop::io_uring);
  uring_server server;
  auto clients = answered_clients(server.port);
  // From the next request on, no io_uring_enter succeeds: the loop cannot learn whether the
  // kernel has ended its receives, so their buffers must stay.
  fail_every_enter = true;
  clients[0]->send(get_health);
  const std::optional<failure> served = server.served.get_future().get();
  std::vector<void*> unmapped;
  {
    const std::lock_guard lock(mappings_mutex);
    unmapped = unmapped_while_failing;
  }
  fail_every_enter = false;
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->text.rfind("serve: io_uring_enter: ", 0), 0u) << served->text;
  EXPECT_TRUE(unmapped.empty()) << unmapped.size()
                                << " mappings the kernel may still write were given back";
  expect_all_ended(clients, server.port);
}

}  // namespace
}  // namespace platform::http
