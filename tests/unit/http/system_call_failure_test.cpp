// The Linux socket loops when a system call fails: a failure while setting up is serve's
// failure, named after the call ("serve: epoll_create1: ..."); a failure that concerns one
// connection ends that connection and the loop goes on serving; one that is only a moment's
// (an interrupted call, no memory for a while, no descriptor left) is tried again.
//
// The failures are injected by this executable's own stand-ins for the calls, which the server
// reaches before the C library's: an executable of its own, so no other test runs with them.
// Only calls made on the server's own thread fail (the test's clients use the same calls).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/serving/loops.h"
#include "platform/http/serving/server.h"
#include "support/loop_wish.h"
#include "support/loopback.h"
#include "support/next_symbol.h"

namespace {

using platform::http::testing::next_symbol;

// The calls a test can make fail.
enum class call {
  none,
  accept4,
  epoll_create1,
  epoll_ctl,
  epoll_wait,
  eventfd,
  fcntl,
  listen,
  recv,
  send,
  setsockopt,
  socket,
  io_uring_setup,
  io_uring_register,
  io_uring_enter,
  mmap,
};

// A failure rule: calls of `which` on the server's thread whose argument of interest is
// `argument` (any when -1; epoll_ctl's operation, setsockopt's option name, socket's domain,
// io_uring_register's opcode, mmap's flags, for accept4 1 on a listener that refuses new
// handshakes, as a drain's, else 0) fail with `error`, `times` times, after `skip` such calls
// have passed. Two rules can hold at once.
struct rule {
  std::atomic<call> which{call::none};
  std::atomic<int> argument{-1};
  std::atomic<int> error{0};
  std::atomic<int> skip{0};
  std::atomic<int> times{0};

  void set(call c, int e, int count, int arg, int passing) {
    times = 0;
    argument = arg;
    error = e;
    skip = passing;
    which = c;
    times = count;
  }
  // Whether this call fails by this rule (with errno set).
  bool failing(call c, int arg) {
    if (which != c || times <= 0) return false;
    if (argument != -1 && argument != arg) return false;
    if (skip > 0) {
      --skip;
      return false;
    }
    if (times.fetch_sub(1) <= 0) return false;
    errno = error;
    return true;
  }
};
rule rules[2];
// The first rule's count, which expect_failed checks.
std::atomic<int>& times = rules[0].times;
thread_local bool on_server_thread = false;
// The value the server's thread last gave TCP_NODELAY, -1 before it gave any.
std::atomic<int> no_delay_given{-1};
// accept4 calls made on the server's thread.
std::atomic<int> accepts{0};

void fail(call c, int error, int count = 1, int arg = -1, int passing = 0) {
  rules[1].set(call::none, 0, 0, -1, 0);
  rules[0].set(c, error, count, arg, passing);
}

// A second rule beside the one fail() set.
void fail_too(call c, int error, int count = 1, int arg = -1) {
  rules[1].set(c, error, count, arg, 0);
}

void fail_none() {
  for (rule& r : rules) r.set(call::none, 0, 0, -1, 0);
}

// Whether this call fails (with errno set).
bool failing(call c, int arg = -1) {
  if (!on_server_thread) return false;
  for (rule& r : rules) {
    if (r.failing(c, arg)) return true;
  }
  return false;
}

// Whether the listening socket `fd` refuses new handshakes (has a socket filter).
int refusing_handshakes(int fd) {
  socklen_t blocks = 0;
  return ::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &blocks) == 0 && blocks > 0 ? 1 : 0;
}

}  // namespace

// NOLINTBEGIN(cert-dcl50-cpp): stand-ins for the C library's calls, with their signatures
extern "C" {

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static const auto real = next_symbol<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  if (on_server_thread) ++accepts;
  if (failing(call::accept4, refusing_handshakes(fd))) return -1;
  return real(fd, address, length, flags);
}

int epoll_create1(int flags) {
  static const auto real = next_symbol<int (*)(int)>("epoll_create1");
  if (failing(call::epoll_create1)) return -1;
  return real(flags);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  static const auto real = next_symbol<int (*)(int, int, int, epoll_event*)>("epoll_ctl");
  if (failing(call::epoll_ctl, op)) return -1;
  return real(epfd, op, fd, event);
}

int epoll_wait(int epfd, epoll_event* events, int max, int timeout) {
  static const auto real = next_symbol<int (*)(int, epoll_event*, int, int)>("epoll_wait");
  if (failing(call::epoll_wait)) return -1;
  return real(epfd, events, max, timeout);
}

int eventfd(unsigned int count, int flags) {
  static const auto real = next_symbol<int (*)(unsigned int, int)>("eventfd");
  if (failing(call::eventfd)) return -1;
  return real(count, flags);
}

int fcntl(int fd, int command, ...) {
  va_list list;
  va_start(list, command);
  const long arg = va_arg(list, long);
  va_end(list);
  static const auto real = next_symbol<int (*)(int, int, ...)>("fcntl");
  if (failing(call::fcntl, command)) return -1;
  return real(fd, command, arg);
}

int listen(int fd, int backlog) {
  static const auto real = next_symbol<int (*)(int, int)>("listen");
  if (failing(call::listen)) return -1;
  return real(fd, backlog);
}

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  static const auto real = next_symbol<ssize_t (*)(int, void*, size_t, int)>("recv");
  if (failing(call::recv)) return -1;
  return real(fd, buffer, size, flags);
}

ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  static const auto real = next_symbol<ssize_t (*)(int, const void*, size_t, int)>("send");
  if (failing(call::send)) return -1;
  return real(fd, buffer, size, flags);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  static const auto real =
      next_symbol<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
  if (failing(call::setsockopt, name)) return -1;
  if (on_server_thread && level == IPPROTO_TCP && name == TCP_NODELAY && length == sizeof(int)) {
    no_delay_given = *static_cast<const int*>(value);
  }
  return real(fd, level, name, value, length);
}

int socket(int domain, int type, int protocol) {
  static const auto real = next_symbol<int (*)(int, int, int)>("socket");
  if (failing(call::socket, domain)) return -1;
  return real(domain, type, protocol);
}

// The io_uring calls go through syscall(2); each takes at most six arguments.
long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long args[6];
  for (long& a : args) a = va_arg(list, long);
  va_end(list);
  if ((number == __NR_io_uring_setup && failing(call::io_uring_setup)) ||
      (number == __NR_io_uring_register && failing(call::io_uring_register, int(args[1]))) ||
      (number == __NR_io_uring_enter && failing(call::io_uring_enter))) {
    return -1;
  }
  static const auto real = next_symbol<long (*)(long, ...)>("syscall");
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}
}
// NOLINTEND(cert-dcl50-cpp)

// NOLINTBEGIN(cert-dcl50-cpp): the io_uring loop maps its rings and buffers with mmap
extern "C" {
void* mmap(void* address, size_t bytes, int protection, int flags, int fd, off_t offset) {
  static const auto real = next_symbol<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  if (failing(call::mmap, flags)) return MAP_FAILED;
  return real(address, bytes, protection, flags, fd, offset);
}
}
// NOLINTEND(cert-dcl50-cpp)

namespace platform::http {
namespace {

using testing::loop_wish;
using testing::raw_client;
using testing::wish_name;

constexpr std::string_view get_health = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view answered = "HTTP/1.1 200 OK\r\n";

const router& routes() {
  static const router r = [] {
    router out;
    add_route(out, "/healthz", [](response& res, const request&) { res.body = "OK"; });
    return out;
  }();
  return r;
}

// One loop serving on a thread of its own (the only thread whose calls fail), until stopped.
struct test_server {
  std::stop_source stop;
  std::stop_source drain;
  std::promise<unsigned short> listening;
  std::future<std::optional<failure>> served;
  unsigned short port = 0;

  // Starts serving on `address` (all interfaces when empty) with `before` run on the server's
  // thread first (it sets up the failure).
  explicit test_server(
      const std::function<void()>& before = [] {}, std::string address = "127.0.0.1") {
    std::packaged_task<std::optional<failure>()> task([this, before, address] {
      on_server_thread = true;
      before();
      serve_options options;
      options.address = address;
      options.threads = 1;
      options.stop = stop.get_token();
      options.drain = drain.get_token();
      options.on_listening = [this](unsigned short p) { listening.set_value(p); };
      return serve(routes(), options);
    });
    served = task.get_future();
    std::thread(std::move(task)).detach();
    auto port_future = listening.get_future();
    if (port_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      port = port_future.get();
    }
  }
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;
  ~test_server() {
    fail_none();
    stop.request_stop();
    if (served.valid()) served.wait();
  }
  std::optional<failure> end() {
    fail_none();
    stop.request_stop();
    return served.get();
  }
};

// Whether this system opens IPv6 sockets (the server listens on IPv6 only where it does).
bool ipv6_sockets() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// What a new client gets for one request.
std::string answer(unsigned short port) {
  raw_client client(port);
  client.send(get_health);
  client.receive_at_least(answered.size());
  return client.received;
}

class failing_call_test : public ::testing::TestWithParam<loop_wish> {
 protected:
  void SetUp() override {
    loops::allow_io_uring(GetParam() != loop_wish::epoll);
    if (GetParam() != loop_wish::epoll &&
        loops::chosen_socket_loop() != loops::socket_loop::io_uring) {
      GTEST_SKIP() << "the kernel gives this process no io_uring";
    }
  }
  void TearDown() override {
    fail_none();
    loops::allow_io_uring(true);
  }
  bool epoll() const { return GetParam() == loop_wish::epoll; }
};

// Tests of one loop: what the other makes no call of this process for.
class epoll_failing_call_test : public ::testing::Test {
 protected:
  void SetUp() override { loops::allow_io_uring(false); }
  void TearDown() override {
    fail_none();
    loops::allow_io_uring(true);
  }
};

class io_uring_failing_call_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (loops::chosen_socket_loop() != loops::socket_loop::io_uring) {
      GTEST_SKIP() << "the kernel gives this process no io_uring";
    }
  }
  void TearDown() override { fail_none(); }
};

// Whether the failure set up last has happened. A loop already in its wait when the failure is
// set up makes the failing wait only after the answer that ended it, so it is waited for.
void expect_failed() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (times > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(times.load(), 0) << "the call never failed";
}

// Setting up: a call that fails ends serve with its name, and nothing is left listening.
TEST_P(failing_call_test, a_failure_while_setting_up_ends_serve_with_the_calls_name) {
  struct setup_case {
    call which;
    int arg;
    int skip;
    const char* text;  // how serve's failure begins
    bool epoll_only;
    const char* address = "127.0.0.1";
  };
  const setup_case cases[] = {
      {call::epoll_create1, -1, 0, "serve: epoll_create1: ", true},
      {call::eventfd, -1, 0, "serve: eventfd: ", false},
      {call::epoll_ctl, EPOLL_CTL_ADD, 0, "serve: epoll_ctl: ", true},
      {call::fcntl, F_SETFL, 0, "serve: fcntl: ", false},
      {call::fcntl, F_GETFL, 0, "serve: fcntl: ", false},
      {call::socket, -1, 0, "listen tcp 127.0.0.1:0: socket: ", false},
      {call::setsockopt, SO_REUSEADDR, 0, "listen tcp 127.0.0.1:0: setsockopt: ", false},
      // The probe of the port passes; the shared socket's own option fails.
      {call::setsockopt, SO_REUSEPORT, 0, "listen tcp 127.0.0.1:0: setsockopt: ", false},
      {call::listen, -1, 0, "listen tcp 127.0.0.1:0: listen: ", false},
      // All interfaces: the IPv6 socket takes IPv6 only, as the IPv4 one has the port.
      {call::setsockopt, IPV6_V6ONLY, 0, "listen tcp :0: setsockopt: ", false, ""},
      {call::none, -1, 0, "listen tcp 127.0.0.1.1: invalid IP address", false, "127.0.0.1.1"},
      // The probe's socket listens; the shared one does not.
      {call::listen, -1, 1, "listen tcp 127.0.0.1:", false},
      // The ring's own descriptor cannot be enabled on the loop's thread.
      {call::io_uring_register, IORING_REGISTER_ENABLE_RINGS, 0,
       "serve: io_uring_register: ", false},
  };
  for (const setup_case& c : cases) {
    if (c.epoll_only && !epoll()) continue;
    if (c.which == call::io_uring_register && epoll()) continue;
    if (c.arg == IPV6_V6ONLY && !ipv6_sockets()) continue;
    SCOPED_TRACE(c.text);
    std::promise<std::optional<failure>> done;
    std::thread([&] {
      on_server_thread = true;
      fail(c.which, EACCES, 1, c.arg, c.skip);
      serve_options options;
      options.address = c.address;
      options.threads = 1;
      bool listened = false;
      options.on_listening = [&](unsigned short) { listened = true; };
      auto served = serve(routes(), options);
      EXPECT_EQ(listened, c.which == call::io_uring_register);
      done.set_value(std::move(served));
    }).join();
    fail_none();
    const std::optional<failure> served = done.get_future().get();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->text.rfind(c.text, 0), 0u) << served->text;
  }
}

// A system without IPv6 sockets (the first socket made, the probe for IPv6, fails): serving on
// all interfaces listens on IPv4 alone, without an error.
TEST_P(failing_call_test, all_interfaces_without_ipv6_is_ipv4_alone) {
  std::stop_source stop;
  std::promise<std::optional<failure>> done;
  std::promise<unsigned short> listening;
  std::thread server([&] {
    on_server_thread = true;
    fail(call::socket, EAFNOSUPPORT, 1);
    serve_options options;
    options.threads = 1;
    options.stop = stop.get_token();
    options.on_listening = [&](unsigned short p) { listening.set_value(p); };
    auto served = serve(routes(), options);
    if (served) listening.set_value(0);
    done.set_value(std::move(served));
  });
  const unsigned short port = listening.get_future().get();
  fail_none();
  if (port != 0) {
    raw_client client(port);
    client.send(get_health);
    EXPECT_EQ(client.receive_at_least(answered.size()).substr(0, answered.size()), answered);
  }
  stop.request_stop();
  server.join();
  const std::optional<failure> served = done.get_future().get();
  EXPECT_FALSE(served.has_value()) << served->text;
}

// A wait or a call interrupted by a signal is made again: the client is answered.
TEST_P(failing_call_test, interrupted_calls_are_made_again) {
  const call calls[] = {epoll() ? call::epoll_wait : call::io_uring_enter, call::send, call::recv};
  for (call c : calls) {
    if (!epoll() && c != call::io_uring_enter) continue;  // the ring makes neither call
    SCOPED_TRACE(static_cast<int>(c));
    test_server server;
    ASSERT_NE(server.port, 0);
    raw_client client(server.port);
    fail(c, EINTR, 1);
    client.send(get_health);
    client.receive_at_least(answered.size());
    expect_failed();
    EXPECT_EQ(client.received.substr(0, answered.size()), answered);
    // Made again, the call serves the next client too.
    raw_client next(server.port);
    next.send(get_health);
    EXPECT_EQ(next.receive_at_least(answered.size()).substr(0, answered.size()), answered);
    EXPECT_FALSE(server.end().has_value());
  }
}

// An answer goes out as soon as it is written, not held back to be sent with more (Nagle's
// delay): each connection is given TCP_NODELAY.
TEST_P(failing_call_test, a_connection_sends_without_delay) {
  no_delay_given = -1;
  test_server server;
  ASSERT_NE(server.port, 0);
  EXPECT_EQ(answer(server.port).substr(0, answered.size()), answered);
  EXPECT_EQ(no_delay_given.load(), 1) << "the connection's TCP_NODELAY was not turned on";
  EXPECT_FALSE(server.end().has_value());
}

// A service started with its descriptor 0 closed (no standard input) gets it for the first
// descriptor it opens, and closes it when serving ends, as any other.
TEST_P(failing_call_test, serving_ends_with_descriptor_0_closed_too) {
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(0);
  bool taken = false;
  {
    test_server server;
    taken = ::fcntl(0, F_GETFD) != -1;
    if (server.port != 0) {
      EXPECT_EQ(answer(server.port).substr(0, answered.size()), answered);
    }
    EXPECT_FALSE(server.end().has_value());
  }
  const bool left_open = ::fcntl(0, F_GETFD) != -1;
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_TRUE(taken) << "serving took no descriptor 0";
  EXPECT_FALSE(left_open) << "descriptor 0 was left open";
}

// The loop's wait itself fails: serve ends with its name.
TEST_P(failing_call_test, a_failed_wait_ends_serving) {
  test_server server;
  ASSERT_NE(server.port, 0);
  raw_client client(server.port);
  fail(epoll() ? call::epoll_wait : call::io_uring_enter, EBADF, 1000);
  client.send(get_health);
  const std::optional<failure> served = server.served.get();
  fail_none();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->text.rfind(epoll() ? "serve: epoll_wait: " : "serve: io_uring_enter: ", 0), 0u)
      << served->text;
}

// Out of descriptors (the process's limit reached, as under a flood of clients): the loop
// stops accepting for a moment, and accepts the client once a descriptor is free again. (The
// ring's accepts on this kernel are not held to the limit.)
TEST_F(epoll_failing_call_test,
       a_client_waiting_for_a_free_descriptor_is_served_once_there_is_one) {
  test_server server;
  ASSERT_NE(server.port, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const timeval patience{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // No descriptor left: every number below the limit taken.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> fillers;
  rlimit lowered = before;
  lowered.rlim_cur = static_cast<rlim_t>(client) + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(client, get_health.data(), get_health.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(get_health.size()));
  // The loop meets the limit once per pause (50 ms), rather than trying again at once.
  const int accepts_before = accepts;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(accepts - accepts_before, 20) << "the loop spins on a full descriptor table";
  char answer_bytes[64] = {};
  EXPECT_LT(::recv(client, answer_bytes, sizeof answer_bytes, MSG_DONTWAIT), 0)
      << "answered with no descriptor free";
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  const ssize_t n = ::recv(client, answer_bytes, sizeof answer_bytes, MSG_WAITALL);
  ::close(client);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string_view(answer_bytes, static_cast<std::size_t>(n)).substr(0, answered.size()),
            answered);
  EXPECT_FALSE(server.end().has_value());
}

// A failure that concerns one connection (its socket is reset, it cannot be watched) ends that
// connection, with no answer; the next client is served.
// (The ring's receives, sends and accepts are not calls of this process.)
TEST_F(epoll_failing_call_test, a_failure_of_one_connection_ends_it_and_serving_goes_on) {
  struct connection_case {
    call which;
    int error;
    int arg;
  };
  const connection_case cases[] = {
      {call::recv, ECONNRESET, -1},
      {call::send, EPIPE, -1},
      {call::epoll_ctl, ENOMEM, EPOLL_CTL_ADD},
  };
  for (const connection_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.which));
    test_server server;
    ASSERT_NE(server.port, 0);
    // Answered once, so the connection is being served when its call fails (and no later
    // call of its own is the first to fail).
    raw_client client(server.port);
    client.send(get_health);
    client.receive_at_least(answered.size());
    client.received.clear();
    fail(c.which, c.error, 1, c.arg);
    if (c.which == call::epoll_ctl) {
      raw_client unwatched(server.port);
      unwatched.send(get_health);
      unwatched.receive_all();
      EXPECT_TRUE(unwatched.eof);
      EXPECT_EQ(unwatched.received, "");
    } else {
      client.send(get_health);
      client.receive_all();
      EXPECT_TRUE(client.eof);
      EXPECT_EQ(client.received, "");
    }
    expect_failed();
    EXPECT_EQ(answer(server.port).substr(0, answered.size()), answered);
    EXPECT_FALSE(server.end().has_value());
  }
}

// Accepting fails: for want of a descriptor the loop waits a moment and accepts again; for a
// client that gave up in the backlog, it goes on with the next. Either way the client is served.
TEST_F(epoll_failing_call_test, a_failed_accept_is_tried_again) {
  const int errors[] = {EMFILE, ECONNABORTED, EPERM};
  for (int error : errors) {
    SCOPED_TRACE(error);
    test_server server;
    ASSERT_NE(server.port, 0);
    fail(call::accept4, error, 1);
    EXPECT_EQ(answer(server.port).substr(0, answered.size()), answered);
    expect_failed();
    EXPECT_FALSE(server.end().has_value());
  }
}

// Draining, the loop takes every client waiting in its backlog before it closes the listening
// socket (which would reset them): an accept interrupted by a signal, or that met a client
// which gave up meanwhile, is made again. (The ring's own accepts are not calls of this
// process, so epoll's hold the clients in the backlog.)
TEST_F(epoll_failing_call_test, a_drain_takes_the_backlog_past_a_failed_accept) {
  for (int error : {EINTR, ECONNABORTED}) {
    SCOPED_TRACE(error);
    test_server server;
    ASSERT_NE(server.port, 0);
    // Until the drain, the loop finds its backlog empty, and the clients wait there.
    fail(call::accept4, EAGAIN, 1000, 0);
    raw_client first(server.port);
    raw_client second(server.port);
    first.send(get_health);
    second.send(get_health);
    fail_too(call::accept4, error, 1, 1);
    server.drain.request_stop();
    for (raw_client* c : {&first, &second}) {
      c->receive_all();
      EXPECT_EQ(c->received.substr(0, answered.size()), answered);
      c->socket.close();
    }
    EXPECT_LE(rules[1].times, 0) << "the drain's accept never failed";
    const std::optional<failure> served = server.served.get();
    EXPECT_FALSE(served.has_value()) << served->text;
  }
}

// Out of descriptors, the loop stops watching its listener; watching it again can fail for
// want of kernel memory, and is then tried again after the pause.
TEST_F(epoll_failing_call_test, a_listener_that_cannot_be_watched_again_is_tried_later) {
  test_server server;
  ASSERT_NE(server.port, 0);
  fail(call::accept4, EMFILE, 1);
  raw_client first(server.port);
  first.send(get_health);
  // The listener is given up after the failed accept; the next add fails once.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fail(call::epoll_ctl, ENOMEM, 1, EPOLL_CTL_ADD);
  first.receive_at_least(answered.size());
  EXPECT_EQ(first.received.substr(0, answered.size()), answered);
  expect_failed();
  EXPECT_EQ(answer(server.port).substr(0, answered.size()), answered);
  EXPECT_FALSE(server.end().has_value());
}

// A ring the kernel refuses to set up for a loop (after the probe said io_uring works): serve
// falls back to the epoll loop and serves.
TEST_F(io_uring_failing_call_test, a_ring_that_cannot_be_set_up_falls_back_to_epoll) {
  struct setup_case {
    call which;
    int arg;
  };
  const setup_case cases[] = {
      {call::io_uring_setup, -1},
      {call::io_uring_register, IORING_REGISTER_PROBE},
      {call::io_uring_register, IORING_REGISTER_PBUF_RING},
  };
  for (const setup_case& c : cases) {
    SCOPED_TRACE(c.arg);
    test_server server([c] { fail(c.which, ENOMEM, 1, c.arg); });
    ASSERT_NE(server.port, 0);
    expect_failed();
    fail_none();
    EXPECT_EQ(answer(server.port).substr(0, answered.size()), answered);
    EXPECT_FALSE(server.end().has_value());
  }
}

// The sockets this process holds open.
int open_sockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.native().starts_with("socket:")) ++count;
  }
  return count;
}

// With two loops each takes listening sockets of its own; when a later one cannot be made
// non-blocking, serve fails with the call's name and closes those taken before it too.
TEST_P(failing_call_test, a_later_listener_that_fails_leaves_no_socket_open) {
  for (int command : {F_GETFL, F_SETFL}) {
    SCOPED_TRACE(command);
    const int sockets_before = open_sockets();
    std::optional<failure> served;
    std::thread([&] {
      on_server_thread = true;
      // The first loop's listener passes; the second loop's fails.
      fail(call::fcntl, EACCES, 1, command, 1);
      serve_options options;
      options.address = "127.0.0.1";
      options.threads = 2;
      served = serve(routes(), options);
    }).join();
    expect_failed();
    fail_none();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->text.rfind("serve: fcntl: ", 0), 0u) << served->text;
    EXPECT_EQ(open_sockets(), sockets_before) << "a listening socket was left open";
  }
}

// On a system without IPv6 sockets, all interfaces are IPv4's: the server listens there alone,
// rather than failing for the IPv6 socket it cannot open.
TEST_P(failing_call_test, without_ipv6_sockets_all_interfaces_are_served_over_ipv4) {
  constexpr int every_time = 1000;
  test_server server([] { fail(call::socket, EAFNOSUPPORT, every_time, AF_INET6); }, "");
  ASSERT_NE(server.port, 0) << "the server did not listen";
  EXPECT_LT(times, every_time) << "no IPv6 socket was asked for";
  EXPECT_EQ(answer(server.port).substr(0, answered.size()), answered);
  if (ipv6_sockets()) {
    const raw_client over_ipv6(server.port, "::1");
    EXPECT_FALSE(over_ipv6.connected()) << "listening on IPv6 without an IPv6 socket";
  }
  EXPECT_FALSE(server.end().has_value());
}

// A ring whose memory cannot be mapped (the kernel's rings, or the buffers it receives into):
// serve falls back to the epoll loop and serves.
TEST_F(io_uring_failing_call_test, a_ring_whose_memory_cannot_be_mapped_falls_back_to_epoll) {
  struct mapping_case {
    const char* what;
    int flags;  // mmap's flags, which tell the ring's own mappings from the buffers'
    int skip;   // mappings of those flags that pass first
  };
  const mapping_case cases[] = {
      {"the submission and completion rings", MAP_SHARED | MAP_POPULATE, 0},
      {"the submission entries", MAP_SHARED | MAP_POPULATE, 1},
      {"the ring of buffers", MAP_PRIVATE | MAP_ANONYMOUS, 0},
      {"the buffers", MAP_PRIVATE | MAP_ANONYMOUS, 1},
  };
  for (const mapping_case& c : cases) {
    SCOPED_TRACE(c.what);
    test_server server([c] { fail(call::mmap, ENOMEM, 1, c.flags, c.skip); });
    ASSERT_NE(server.port, 0);
    expect_failed();
    fail_none();
    EXPECT_EQ(answer(server.port).substr(0, answered.size()), answered);
    EXPECT_FALSE(server.end().has_value());
  }
}

// The ring's descriptor cannot be registered with the loop's thread (a saving only): the ring
// is entered by its descriptor's number instead and serves.
TEST_F(io_uring_failing_call_test, a_ring_whose_descriptor_cannot_be_registered_still_serves) {
  test_server server([] { fail(call::io_uring_register, EBUSY, 1, IORING_REGISTER_RING_FDS); });
  ASSERT_NE(server.port, 0);
  raw_client client(server.port);
  for (int request = 0; request < 2; ++request) {
    client.send(get_health);
    client.receive_at_least(answered.size());
    EXPECT_EQ(client.received.substr(0, answered.size()), answered);
    client.received.clear();
  }
  expect_failed();
  EXPECT_FALSE(server.end().has_value());
}

INSTANTIATE_TEST_SUITE_P(loops, failing_call_test,
                         ::testing::Values(loop_wish::io_uring_where_usable, loop_wish::epoll),
                         wish_name);

}  // namespace
}  // namespace platform::http
