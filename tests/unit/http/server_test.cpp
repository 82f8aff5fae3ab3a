// The server over real loopback sockets, with each socket loop this system can run: on Linux
// the io_uring loop where the system allows it, and the epoll loop it falls back to.
#include "platform/http/serving/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/protocol/connection.h"
#include "platform/http/serving/loops.h"
#include "platform/process/process.h"
#include "support/loop_wish.h"
#include "support/loopback.h"

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/http/serving/listeners.h"
#include "support/io_uring_probe.h"
#endif

namespace platform::http {
namespace {

using testing::loop_wish;
using testing::raw_client;
using testing::wish_name;

void answer_ok(response& res, const request&) { res.body = "OK"; }
void answer_size(response& res, const request& req) { res.body = std::to_string(req.body.size()); }
// More than the socket buffers hold for a client that reads late (its own kept small), less
// than a loop's memory budget.
constexpr std::size_t large_body_bytes = 6 << 20;
void answer_large(response& res, const request&) { res.body.assign(large_body_bytes, 'x'); }
// Work that takes a while, so that a client can send faster than the server answers.
void answer_ok_slowly(response& res, const request&) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
  while (std::chrono::steady_clock::now() < until) {
  }
  res.body = "OK";
}

// Requests to /hold keep their loop busy, each until a test lets it go (or for a few seconds at
// most): what arrives meanwhile waits for the loop.
std::atomic<int> holds_entered{0};
std::atomic<int> holds_released{0};
void answer_ok_when_released(response& res, const request&) {
  const int mine = ++holds_entered;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (holds_released < mine && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  res.body = "OK";
}
// Waits until `count` requests to /hold have reached their handler.
void wait_for_holds(int count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (holds_entered < count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(holds_entered, count);
}

const router& test_routes() {
  static const router routes = [] {
    router r;
    add_route(r, "/healthz", answer_ok);
    add_route(r, "/hold", answer_ok_when_released);
    add_route(r, "/size", answer_size);
    add_route(r, "/large", answer_large);
    add_route(r, "/slow", answer_ok_slowly);
    return r;
  }();
  return routes;
}

// The Date line varies; it is checked for form ("Sun, 06 Nov 1994 08:49:37 GMT": A a letter,
// 9 a digit) and replaced.
std::string without_date(std::string text) {
  constexpr std::string_view shape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
  constexpr std::string_view prefix = "\r\nDate: ";
  for (std::size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + 1)) {
    std::size_t start = at + prefix.size();
    if (text.size() < start + shape.size() + 2) break;
    bool fits = text.compare(start + shape.size(), 2, "\r\n") == 0;
    for (std::size_t i = 0; fits && i < shape.size(); ++i) {
      char c = text[start + i];
      if (shape[i] == 'A' || shape[i] == 'a') {
        fits = std::isalpha(static_cast<unsigned char>(c));
      } else if (shape[i] == '9') {
        fits = std::isdigit(static_cast<unsigned char>(c));
      } else {
        fits = c == shape[i];
      }
    }
    if (fits) text.replace(start, shape.size(), "D");
  }
  return text;
}

std::string expected(std::string_view status_line, std::string_view body,
                     std::string_view connection = "") {
  std::string out = "HTTP/1.1 " + std::string(status_line) +
                    "\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  if (!connection.empty()) out += "Connection: " + std::string(connection) + "\r\n";
  return out + "\r\n" + std::string(body);
}

constexpr std::string_view get_health = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";

// What an answer's Date line adds beyond the "D" that `without_date` leaves of it.
constexpr std::size_t date_bytes = 29 - 1;

#if defined(__linux__)
// The io_uring instances this process holds.
[[maybe_unused]] int io_uring_instances() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[io_uring]") {
      ++count;
    }
  }
  return count;
}

// The descriptors this process has open.
int open_descriptors() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<int>(std::distance(begin(entries), end(entries)));
}

#endif

class server_test : public ::testing::TestWithParam<loop_wish> {
 protected:
  virtual unsigned loops() const { return 2; }
  virtual timeouts::limits limits() const { return {}; }

  void SetUp() override {
    loops::allow_io_uring(GetParam() != loop_wish::epoll);
    std::promise<unsigned short> listening;
    auto port = listening.get_future();
    server_ = std::jthread([this, &listening](std::stop_token stop) {
      serve_options options;
      options.address = "127.0.0.1";
      options.threads = loops();
      options.limits = limits();
      options.stop = stop;
      options.drain = drain_.get_token();
      options.on_listening = [&listening](unsigned short p) { listening.set_value(p); };
      serve_failure_ = serve(test_routes(), options);
      if (serve_failure_) listening.set_value(0);
    });
    port_ = port.get();
    ASSERT_NE(port_, 0) << serve_failure_->text;
  }

  void TearDown() override {
    server_.request_stop();
    if (server_.joinable()) server_.join();
    EXPECT_FALSE(serve_failure_) << serve_failure_->text;
    loops::allow_io_uring(false);
  }

  // Asks the server to drain, and returns how long serve then took to return.
  std::chrono::steady_clock::duration drain_and_wait() {
    const auto asked = std::chrono::steady_clock::now();
    drain_.request_stop();
    server_.join();
    return std::chrono::steady_clock::now() - asked;
  }

  std::stop_source drain_;
  std::jthread server_;
  std::optional<failure> serve_failure_;
  unsigned short port_ = 0;
};

TEST_P(server_test, answers_keep_alive_requests_in_turn_and_pipelined) {
  raw_client client(port_);
  ASSERT_TRUE(client.connected());
  const std::string one = expected("200 OK", "OK");
  client.send(get_health);
  EXPECT_EQ(without_date(client.receive_at_least(one.size())), one);
  client.received.clear();
  client.send(get_health);
  EXPECT_EQ(without_date(client.receive_at_least(one.size())), one);
  client.received.clear();

  std::string three = std::string(get_health) + std::string(get_health) +
                      "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc";
  client.send(three);
  EXPECT_EQ(without_date(client.receive_at_least(3 * one.size())),
            one + one + expected("200 OK", "3"));
  EXPECT_FALSE(client.eof);
}

TEST_P(server_test, closes_when_asked_and_after_http_1_0) {
  raw_client close_client(port_);
  close_client.send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(without_date(close_client.receive_all()), expected("200 OK", "OK", "close"));
  EXPECT_TRUE(close_client.eof);

  raw_client old_client(port_);
  old_client.send("HEAD /nowhere HTTP/1.0\r\n\r\n");
  std::string head_only = expected("404 Not Found", "404 page not found\n", "close");
  head_only.resize(head_only.size() - std::string_view("404 page not found\n").size());
  EXPECT_EQ(without_date(old_client.receive_all()), head_only);
  EXPECT_TRUE(old_client.eof);
}

// A client may shut its sending side once its requests are out. It still gets every answer,
// and then the server closes at once rather than holding the connection until it times out.
TEST_P(server_test, a_client_that_stops_sending_gets_its_answers_then_the_close) {
  const std::string big_body(5000, 'x');  // more than one read takes
  raw_client client(port_);
  client.send(std::string(get_health) + "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " +
              std::to_string(big_body.size()) + "\r\n\r\n" + big_body);
  boost::system::error_code ignored;
  client.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  EXPECT_EQ(without_date(client.receive_all()),
            expected("200 OK", "OK") + expected("200 OK", std::to_string(big_body.size())));
  EXPECT_TRUE(client.eof);
}

TEST_P(server_test, malformed_request_gets_400_and_the_server_keeps_serving) {
  raw_client bad(port_);
  bad.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(without_date(bad.receive_all()),
            expected("400 Bad Request", "400 Bad Request", "close"));
  EXPECT_TRUE(bad.eof);

  raw_client good(port_);
  const std::string one = expected("200 OK", "OK");
  good.send(get_health);
  EXPECT_EQ(without_date(good.receive_at_least(one.size())), one);
}

// The client is still sending its oversized body when the 413 goes out; the answer must reach
// it intact rather than be lost to a connection reset.
TEST_P(server_test, oversized_body_gets_413_while_the_client_still_sends) {
  raw_client client(port_);
  client.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n\r\n");
  client.send(std::string(256 << 10, 'x'));
  EXPECT_EQ(without_date(client.receive_all()),
            expected("413 Request Entity Too Large", "request body too large", "close"));
  EXPECT_TRUE(client.eof);
}

TEST_P(server_test, expect_continue_over_the_socket) {
  raw_client client(port_);
  client.send(
      "POST /size HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(client.receive_at_least(interim.size()), interim);
  client.received.clear();
  client.send("12345");
  const std::string final_answer = expected("200 OK", "5");
  EXPECT_EQ(without_date(client.receive_at_least(final_answer.size())), final_answer);
}

// The loop that serves is io_uring's wherever the kernel allows it and the test did not forbid
// it, else epoll's: one io_uring instance per loop, or none.
TEST_P(server_test, serves_on_io_uring_where_the_system_allows_it_else_on_epoll) {
  const loops::socket_loop chosen = loops::chosen_socket_loop();
#if defined(__linux__) && !defined(VT_ASIO_LOOP)
  const bool wanted =
      GetParam() == loop_wish::io_uring_where_usable && testing::kernel_gives_io_uring();
  EXPECT_EQ(chosen, wanted ? loops::socket_loop::io_uring : loops::socket_loop::epoll);
  EXPECT_EQ(io_uring_instances(), wanted ? static_cast<int>(loops()) : 0);
#else
  EXPECT_EQ(chosen, loops::socket_loop::asio);
#endif
  raw_client client(port_);
  const std::string one = expected("200 OK", "OK");
  client.send(get_health);
  EXPECT_EQ(without_date(client.receive_at_least(one.size())), one);
}

// With no address, as the service listens, the server takes IPv6 clients as well as IPv4 ones,
// where the system has IPv6.
TEST_P(server_test, all_interfaces_take_ipv4_and_ipv6_clients) {
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  std::promise<unsigned short> listening;
  auto port = listening.get_future();
  std::optional<failure> error;
  std::jthread all_interfaces([&](std::stop_token stop) {
    serve_options options;
    options.threads = 1;
    options.stop = stop;
    options.on_listening = [&listening](unsigned short p) { listening.set_value(p); };
    error = serve(test_routes(), options);
    if (error) listening.set_value(0);
  });
  const unsigned short p = port.get();
  ASSERT_NE(p, 0) << error->text;
  const std::string one = expected("200 OK", "OK");
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    raw_client client(p, address);
    client.send(get_health);
    EXPECT_EQ(without_date(client.receive_at_least(one.size())), one);
  }
}

TEST_P(server_test, port_in_use_is_a_listen_failure) {
  serve_options options;
  options.address = "127.0.0.1";
  options.port = port_;
  options.threads = 1;
  auto error = serve(test_routes(), options);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text,
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

#if defined(__linux__)  // under Wine the Windows build did not end this case
// A name or a malformed literal is refused before anything listens.
TEST_P(server_test, an_address_that_is_no_ip_literal_is_a_listen_failure) {
  for (const char* address : {"127.0.0.1.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(address);
    serve_options options;
    options.address = address;
    options.threads = 1;
    bool listened = false;
    options.on_listening = [&listened](unsigned short) { listened = true; };
    auto error = serve(test_routes(), options);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "listen tcp " + std::string(address) + ": invalid IP address");
    EXPECT_FALSE(listened);
  }
}
#endif

#if defined(__linux__)
// Takes CAP_NET_BIND_SERVICE out of this thread's effective set while it lives, so that a port
// below 1024 is refused with EACCES, as it is for a user without it.
class without_low_ports {
 public:
  without_low_ports() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~(1u << CAP_NET_BIND_SERVICE);
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~without_low_ports() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  without_low_ports(const without_low_ports&) = delete;
  without_low_ports& operator=(const without_low_ports&) = delete;

 private:
  __user_cap_header_struct header_{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

// The system's words for the cause, with their first letter in lower case.
TEST(listening, a_failure_names_the_address_its_step_and_the_cause) {
  struct row {
    const char* address;
    unsigned short port;
    bool without_low_ports;
    std::string failure;
  };
  const row rows[] = {
      // No interface of the test's network has that address.
      {"192.0.2.1", 8080, false,
       "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"},
      {"127.0.0.1", 80, true, "listen tcp 127.0.0.1:80: bind: permission denied"},
      {"::1", 80, true, "listen tcp [::1]:80: bind: permission denied"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.address) + ":" + std::to_string(r.port));
    std::optional<without_low_ports> lowered;
    if (r.without_low_ports) lowered.emplace();
    boost::asio::io_context io;
    serve_options options;
    options.address = r.address;
    options.port = r.port;
    auto where = listeners::resolve_listen_address(io, options);
    ASSERT_FALSE(where.error);
    auto opened = listeners::open_listeners({&io}, where.value);
    // Where the system lets anyone have a low port, or this is no network of the test's own.
    if (!opened.error) continue;
    EXPECT_EQ(opened.error->text, r.failure);
  }
}
#endif

#if defined(__linux__)
// A restarted server binds its port again at once, though a connection it closed first still
// holds the port (in TIME_WAIT).
TEST(listening, a_port_a_closed_connection_still_holds_is_taken_again_at_once) {
  boost::asio::io_context io;
  serve_options options;
  options.address = "127.0.0.1";
  auto where = listeners::resolve_listen_address(io, options);
  ASSERT_FALSE(where.error);
  {
    auto first = listeners::open_listeners({&io}, where.value);
    ASSERT_FALSE(first.error) << first.error->text;
    auto& acceptor = first.value.at(0).at(0);
    boost::asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto served = acceptor.accept();
    served.close();
    char byte = 0;
    boost::system::error_code ec;
    client.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
  }
  // open_listeners has put the port the system chose into `where`.
  auto again = listeners::open_listeners({&io}, where.value);
  EXPECT_FALSE(again.error) << again.error->text;
}
#endif

// With no loop count given, one loop per core, each with a listening socket of its own.
class loop_per_core_server_test : public server_test {
 protected:
  unsigned loops() const override { return 0; }
};

TEST_P(loop_per_core_server_test, listens_once_for_each_core) {
  const unsigned cores = process::cores_available();
  if (cores < 2) GTEST_SKIP() << "one core: one loop whatever the count";
#if defined(__linux__)
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port_);
  unsigned listening = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.ends_with(wanted) && state == "0A") ++listening;
  }
  EXPECT_EQ(listening, cores);
#endif
}

class one_loop_server_test : public server_test {
 protected:
  unsigned loops() const override { return 1; }
};

// An answer that waits for room (its client reads it late) holds up neither the loop's other
// clients nor the rest of itself.
TEST_P(one_loop_server_test, an_answer_its_client_reads_late_waits_for_room_and_arrives_whole) {
  raw_client late(port_);
  late.socket.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
  late.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the send buffers fill meanwhile
  raw_client other(port_);
  other.send(get_health);
  const std::string one = expected("200 OK", "OK");
  EXPECT_EQ(without_date(other.receive_at_least(one.size())), one);
  const std::string large = expected("200 OK", std::string(large_body_bytes, 'x'));
  EXPECT_TRUE(without_date(late.receive_at_least(large.size() + date_bytes)) == large);
  EXPECT_EQ(late.received.size(), large.size() + date_bytes);
}

// One client pipelines requests faster than the loop can answer them (and reads the answers,
// so it is never held back). Another client on the same loop must still get its turn: it is
// answered while most of the flood is still unanswered, not after it.
TEST_P(one_loop_server_test, a_flooding_client_does_not_starve_the_others) {
  constexpr int flood_requests = 20000;
  const std::string one = expected("200 OK", "OK");
  const std::size_t flood_answer_bytes = flood_requests * (one.size() + 29 - 1);  // Date: 29
  std::string flood;
  for (int i = 0; i < flood_requests; ++i) flood += "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n";

  raw_client flooder(port_);
  ASSERT_TRUE(flooder.connected());
  std::atomic<std::size_t> flood_received{0};
  std::thread reader([&] {
    char chunk[65536];
    boost::system::error_code ec;
    while (flood_received < flood_answer_bytes) {
      std::size_t n = flooder.socket.read_some(boost::asio::buffer(chunk), ec);
      if (ec) break;
      flood_received += n;
    }
  });
  std::thread writer([&] {
    boost::system::error_code ec;
    boost::asio::write(flooder.socket, boost::asio::buffer(flood), ec);
  });
  // Once the loop is busy with the flood:
  const auto give_up = std::chrono::steady_clock::now() + raw_client::patience;
  while (flood_received == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }

  raw_client other(port_);
  other.send(get_health);
  EXPECT_EQ(without_date(other.receive_at_least(one.size())), one);
  const std::size_t flood_answered_meanwhile = flood_received;

  writer.join();
  reader.join();
  EXPECT_EQ(flood_received, flood_answer_bytes);
  EXPECT_LT(flood_answered_meanwhile, flood_answer_bytes / 2);
}

// Clients that send their requests (one, four pipelined, or more than one turn reads) and
// reset the connection at once: the loop may learn of the reset in the same batch of events as
// of the requests it has just answered, with the answers still to go out, or with the
// connection waiting for its next turn. The loop must let go of such a connection only once
// nothing of it is left to do (and then close its socket), and go on serving the others.
TEST_P(one_loop_server_test, clients_that_reset_right_after_their_requests) {
  constexpr int rounds = 30;
  constexpr int clients = 200;
  std::string four;
  for (int i = 0; i < 4; ++i) four += get_health;
  std::string more_than_a_turn;
  while (more_than_a_turn.size() <= reads_per_turn * read_chunk_bytes)
    more_than_a_turn += get_health;
  const std::string_view sent[] = {get_health, four, get_health, four, more_than_a_turn};
#if defined(__linux__)
  const int descriptors_before = open_descriptors();
#endif
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<raw_client>> resetting;
    for (int i = 0; i < clients; ++i) resetting.push_back(std::make_unique<raw_client>(port_));
    for (int i = 0; i < clients; ++i) {
      raw_client& c = *resetting[i];
      c.send(sent[i % std::size(sent)]);
      boost::system::error_code ignored;
      c.socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
      c.socket.close(ignored);
    }
  }
  {
    raw_client after(port_);
    const std::string one = expected("200 OK", "OK");
    after.send(get_health);
    EXPECT_EQ(without_date(after.receive_at_least(one.size())), one);
  }
#if defined(__linux__)
  // Every connection given up is let go of within a few turns: its socket is closed.
  const auto give_up = std::chrono::steady_clock::now() + raw_client::patience;
  while (open_descriptors() > descriptors_before && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open_descriptors(), descriptors_before);
#endif
}

// Clients that together send more body than a loop may hold, all at once: those holding the
// most are answered 503 and closed, the others are served, and the server goes on. They keep
// sending while it sheds, so the ones it sheds may be waiting for their next turn to read;
// clients that shut their side before their bodies are complete are closed once read.
TEST_P(one_loop_server_test, bodies_beyond_the_memory_budget_are_shed_and_the_rest_served) {
#if defined(_WIN32)
  // Under Wine a shed connection's close can leave one client neither answered nor closed
  // within the test's patience; the Asio loop passes this test on Linux (scripts/sanitize.sh).
  GTEST_SKIP() << "Wine's socket close semantics";
#endif
  constexpr int clients = 64;  // 64 MiB of bodies against the loop's 32 MiB
  constexpr std::size_t body_bytes = (1 << 20) - 1;
  const std::string head =
      "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body_bytes) +
      "\r\n\r\n";
  const std::string all_but_last(body_bytes - 1, 'x');
  const std::string ok = expected("200 OK", std::to_string(body_bytes));
  const std::string refused =
      expected("503 Service Unavailable", "503 Service Unavailable", "close");

  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "bodies completed after the shedding" : "bodies left incomplete");
    std::vector<std::unique_ptr<raw_client>> senders;
    for (int i = 0; i < clients; ++i) senders.push_back(std::make_unique<raw_client>(port_));
    std::vector<std::thread> writers;
    for (auto& c : senders) {
      writers.emplace_back([&c, &head, &all_but_last] { c->send(head + all_but_last); });
    }
    for (auto& w : writers) w.join();
    // The server reads every connection at the same pace, so it holds more than it may before
    // it reaches the end of any.
    for (auto& c : senders) {
      boost::system::error_code ignored;
      if (!complete) c->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    // Nothing is complete, so the server must shed once it has read more than it may hold; the
    // last bytes go out only then, lest it answer bodies as fast as they arrive.
    const auto give_up = std::chrono::steady_clock::now() + raw_client::patience;
    auto answered = [&senders] {
      return std::any_of(senders.begin(), senders.end(), [](const auto& c) {
        boost::system::error_code ec;
        return c->socket.available(ec) > 0;
      });
    };
    while (!answered() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (complete) {
      for (auto& c : senders) c->send("x");
    }

    int served = 0;
    int shed = 0;
    for (auto& c : senders) {
      const std::string& got =
          c->receive_at_least(std::min(ok.size(), refused.size()) + date_bytes);
      if (got.starts_with("HTTP/1.1 200 ")) {
        served += without_date(c->receive_at_least(ok.size() + date_bytes)) == ok;
      } else if (!got.empty()) {
        EXPECT_EQ(without_date(c->receive_at_least(refused.size() + date_bytes)), refused);
        ++shed;
      } else {
        EXPECT_FALSE(complete);
        EXPECT_TRUE(c->eof);  // closed once its body stopped short
      }
    }
    EXPECT_GT(shed, 0);
    if (complete) {
      EXPECT_EQ(served + shed, clients);
      EXPECT_GT(served, 0);
    }
  }

  raw_client after(port_);
  const std::string one = expected("200 OK", "OK");
  after.send(get_health);
  EXPECT_EQ(without_date(after.receive_at_least(one.size())), one);
}

// Deadlines of a second, so that a test sees them pass.
class short_deadline_server_test : public server_test {
 protected:
  timeouts::limits limits() const override {
    const std::chrono::seconds second{1};
    return {.head = second, .body = second, .idle = second, .send = second, .linger = second};
  }
};

// A client that does not read its answer: the server gives it up at the send deadline.
TEST_P(short_deadline_server_test, an_answer_never_read_is_given_up_at_the_send_deadline) {
  raw_client late(port_);
  late.socket.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
  late.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  // Past the send deadline (a second), with the sweep that finds it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  late.receive_all();
  EXPECT_TRUE(late.eof);
  EXPECT_LT(late.received.size(), large_body_bytes);  // (a loop may reset it: none, then)
}

TEST_P(short_deadline_server_test, a_body_that_stops_arriving_gets_408_and_the_close) {
  raw_client client(port_);
  client.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_EQ(without_date(client.receive_all()),
            expected("408 Request Timeout", "408 Request Timeout", "close"));
  EXPECT_TRUE(client.eof);
}

// A drain grace of a second and a drain deadline of three, with the other deadlines as they are;
// one loop, whose listening socket tells when it has taken the request to drain.
class draining_server_test : public server_test {
 protected:
  unsigned loops() const override { return 1; }
  timeouts::limits limits() const override {
    return {.drain_grace = std::chrono::seconds(1), .drain = std::chrono::seconds(3)};
  }

  // A keep-alive client, answered once and now idle.
  void answered_once(raw_client& client) {
    const std::string ok = expected("200 OK", "OK");
    client.send(get_health);
    EXPECT_EQ(without_date(client.receive_at_least(ok.size())), ok);
    client.received.clear();
  }
};

TEST_P(draining_server_test, answers_what_arrived_with_close_refuses_new_clients_and_returns) {
  raw_client idle(port_);
  answered_once(idle);
  raw_client half(port_);
  half.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\na");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server has read it

  std::chrono::steady_clock::duration took{};
  std::jthread drained([&] { took = drain_and_wait(); });
  // The listening socket is closed at once: a new client is refused.
  bool refused = false;
  for (int tries = 0; tries < 50 && !refused; ++tries) {
    refused = !raw_client(port_).connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused);
  // A request in progress is answered; a keep-alive client's next request, within the grace,
  // too: both with the close.
  half.send("bc");
  idle.send(get_health);
  EXPECT_EQ(without_date(half.receive_all()), expected("200 OK", "3", "close"));
  EXPECT_TRUE(half.eof);
  EXPECT_EQ(without_date(idle.receive_all()), expected("200 OK", "OK", "close"));
  EXPECT_TRUE(idle.eof);
  half.socket.close();
  idle.socket.close();
  // With its last connection gone the server returns, before the drain deadline.
  drained.join();
  EXPECT_LT(took, limits().drain);
}

// A client that reads its answer late: the drain lets the answer, waiting for room, finish
// before the connection closes.
TEST_P(draining_server_test, an_answer_waiting_for_room_is_finished_then_closed) {
  raw_client late(port_);
  late.socket.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
  late.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the send buffers fill meanwhile

  std::chrono::steady_clock::duration took{};
  std::jthread drained([&] { took = drain_and_wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the drain has begun
  const std::string large = expected("200 OK", std::string(large_body_bytes, 'x'));
  EXPECT_TRUE(without_date(late.receive_all()) == large);
  EXPECT_EQ(late.received.size(), large.size() + date_bytes);
  EXPECT_TRUE(late.eof);
  late.socket.close();
  drained.join();
  EXPECT_LT(took, limits().drain);
}

TEST_P(draining_server_test, ends_idle_connections_after_the_grace_and_the_rest_at_the_deadline) {
  raw_client idle(port_);
  answered_once(idle);
  raw_client stuck(port_);
  stuck.send("GET /healthz HTTP/1.1\r\nHost: t\r\n");  // a head never finished

  std::chrono::steady_clock::duration took{};
  std::jthread drained([&] { took = drain_and_wait(); });
  // The idle connection sees the server end it, without an answer, after its grace.
  EXPECT_EQ(idle.receive_all(), "");
  EXPECT_TRUE(idle.eof);
  idle.socket.close();
  // The unfinished head holds the server until the drain deadline, not longer.
  drained.join();
  EXPECT_GE(took, limits().drain);
  EXPECT_LT(took, limits().head / 2);
}

// A client whose connection is already accepted when the drain begins, though the loop has not
// come to it yet, is answered too, even when the loop has no other connection left by then.
// The loop is kept busy (by /hold) while the clients arrive, so that on the Asio loop the drain
// request comes first, then the accept of `reset` (whose read fails at once), and, already
// accepted, `late`.
TEST_P(draining_server_test, answers_a_client_accepted_as_the_last_other_connection_goes) {
  auto reset_now = [](raw_client& c) {
    boost::system::error_code ignored;
    c.socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    c.socket.close(ignored);
  };
  holds_entered = holds_released = 0;
  raw_client first(port_);
  raw_client second(port_);
  answered_once(second);
  first.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  wait_for_holds(1);
  // While the loop is held by `first`: `second` asks to be held too, a client connects and
  // resets, another connects and sends its request; `first` resets.
  second.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  raw_client reset(port_);
  reset_now(reset);
  raw_client late(port_);
  late.socket.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
  late.send(get_health);
  reset_now(first);
  holds_released = 1;
  wait_for_holds(2);
  // Held by `second`: the drain is asked, and `second` resets.
  drain_.request_stop();
  reset_now(second);
  holds_released = 2;
  // Answered, with the close where the loop came to it after the drain began, and ended.
  const std::string answer = without_date(late.receive_all());
  if (answer != expected("200 OK", "OK")) {
    EXPECT_EQ(answer, expected("200 OK", "OK", "close"));
  }
  EXPECT_TRUE(late.eof);
  late.socket.close();
  server_.join();
}

// Clients that connect while the loop is busy, still in the backlog when the drain is asked,
// are answered (accepted by the loop as usual, or by the drain before it stops listening),
// never reset by the listening socket's close.
TEST_P(draining_server_test, answers_the_clients_waiting_in_the_backlog) {
  holds_entered = holds_released = 0;
  raw_client busy(port_);
  busy.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  wait_for_holds(1);
  std::vector<std::unique_ptr<raw_client>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<raw_client>(port_));
    waiting.back()->send(get_health);
  }
  drain_.request_stop();
  holds_released = 1;
  for (auto& c : waiting) {
    const std::string answer = without_date(c->receive_all());
    if (answer != expected("200 OK", "OK")) {
      EXPECT_EQ(answer, expected("200 OK", "OK", "close"));
    }
    c->socket.close();
  }
  busy.socket.close();
  server_.join();
}

#if defined(__linux__)
// Segments sent straight to a listening socket from a raw socket (which takes CAP_NET_RAW, as
// the test's own network namespace gives), so that the flags of each are the test's to choose.
class raw_segments {
 public:
  raw_segments() : fd_(::socket(AF_INET, SOCK_RAW, IPPROTO_TCP)) {
    const timeval patience{.tv_sec = 0, .tv_usec = 50'000};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~raw_segments() {
    if (fd_ >= 0) ::close(fd_);
  }
  raw_segments(const raw_segments&) = delete;
  raw_segments& operator=(const raw_segments&) = delete;

  bool usable() const { return fd_ >= 0; }

  // Whether the listener on 127.0.0.1:`port` answers a segment with `flags` at all (a SYN-ACK
  // or a reset).
  bool answered(unsigned short port, std::uint8_t flags) {
    return answer(port, flags, next_port_++, 1000) != 0;
  }

  // The flags of what the listener on 127.0.0.1:`port` sends to `from` in answer to a segment
  // from there with `flags` and sequence number `seq` (0 for no answer). A bare ACK sent after
  // it is always answered with a reset: once that answer is in, and a moment more, an answer to
  // the first would have come.
  std::uint8_t answer(unsigned short port, std::uint8_t flags, unsigned short from,
                      std::uint32_t seq) {
    const unsigned short control = next_port_++;
    send(from, port, flags, seq);
    send(control, port, TH_ACK, 1000);
    std::uint8_t answered = 0;
    std::optional<std::chrono::steady_clock::time_point> control_answered;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (control_answered && now > *control_answered + std::chrono::milliseconds(100)) break;
      if (now > give_up) {
        ADD_FAILURE() << "the listener never answered a bare ACK";
        break;
      }
      unsigned char packet[256];
      const ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      const std::size_t ip_size = (packet[0] & 0x0f) * 4u;
      if (n < static_cast<ssize_t>(ip_size + sizeof(tcphdr))) continue;
      tcphdr tcp{};
      std::memcpy(&tcp, packet + ip_size, sizeof tcp);
      if (ntohs(tcp.th_sport) != port) continue;
      if (ntohs(tcp.th_dport) == from) answered |= tcp.th_flags;
      if (ntohs(tcp.th_dport) == control && !control_answered) control_answered = now;
    }
    return answered;
  }

 private:
  void send(unsigned short from, unsigned short to, std::uint8_t flags, std::uint32_t seq) {
    tcphdr tcp{};
    tcp.th_sport = htons(from);
    tcp.th_dport = htons(to);
    tcp.th_seq = htonl(seq);
    tcp.th_ack = htonl((flags & TH_ACK) != 0 ? 1 : 0);
    tcp.th_off = sizeof tcp / 4;
    tcp.th_flags = flags;
    tcp.th_win = htons(1024);
    // The checksum covers a pseudo header of both addresses, the protocol and the length.
    unsigned char summed[12 + sizeof tcp] = {127, 0, 0, 1,           127, 0,
                                             0,   1, 0, IPPROTO_TCP, 0,   sizeof tcp};
    std::memcpy(summed + 12, &tcp, sizeof tcp);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof summed; i += 2) sum += (summed[i] << 8) | summed[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    tcp.th_sum = htons(static_cast<std::uint16_t>(~sum));
    sockaddr_in to_address{};
    to_address.sin_family = AF_INET;
    to_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, &tcp, sizeof tcp, 0, reinterpret_cast<const sockaddr*>(&to_address),
             sizeof to_address);
  }

  int fd_;
  unsigned short next_port_ = 40000;
};

// A socket listening on 127.0.0.1, on a port of the system's choosing (set in `port`).
int loopback_listener(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A port (set in `port`) where every segment is dropped without an answer: a listener whose
// socket filter keeps nothing. Raw segments sent from there start handshakes that last, as a
// SYN-ACK sent to a port nobody holds is answered with a reset, which ends the handshake.
int sink(unsigned short& port) {
  const int fd = loopback_listener(port);
  sock_filter drop_all[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog filter{.len = 1, .filter = drop_all};
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener that refuses new handshakes drops every segment with SYN and without ACK, whatever
// other flags it carries, and still answers the rest (the last ACK of a handshake under way).
TEST(listening_socket, refusing_new_handshakes_drops_each_syn_without_ack) {
  raw_segments raw;
  if (!raw.usable()) GTEST_SKIP() << "no raw socket here (no network namespace of its own)";
  unsigned short port = 0;
  const int listener = loopback_listener(port);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(raw.answered(port, TH_SYN)) << "a SYN before the listener refuses handshakes";
  // Two handshakes under way. A SYN+FIN within one's window ends it with a reset (which the
  // kernel's own rules for a listener, dropping any SYN+FIN, do not reach), unless the
  // listener's filter drops it first.
  unsigned short reset_port = 0;
  unsigned short kept_port = 0;
  const int reset_sink = sink(reset_port);
  const int kept_sink = sink(kept_port);
  ASSERT_GE(reset_sink, 0);
  ASSERT_GE(kept_sink, 0);
  ASSERT_EQ(raw.answer(port, TH_SYN, reset_port, 1000), TH_SYN | TH_ACK);
  ASSERT_EQ(raw.answer(port, TH_SYN, kept_port, 1000), TH_SYN | TH_ACK);
  EXPECT_NE(raw.answer(port, TH_SYN | TH_FIN, reset_port, 1001) & TH_RST, 0)
      << "a SYN+FIN within the window of a handshake under way, before the listener refuses";
  listeners::refuse_new_handshakes(listener);
  struct row {
    const char* name;
    std::uint8_t flags;
    bool answered;
  };
  const row rows[] = {
      {"SYN", TH_SYN, false},
      {"SYN+PSH", TH_SYN | TH_PUSH, false},
      {"SYN with ECN set up", TH_SYN | 0x40 | 0x80, false},
      {"SYN+ACK", TH_SYN | TH_ACK, true},
      {"ACK", TH_ACK, true},
      {"ACK+PSH", TH_ACK | TH_PUSH, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(raw.answered(port, r.flags), r.answered);
  }
  // A retransmitted SYN-ACK may come meanwhile; a reset may not.
  EXPECT_EQ(raw.answer(port, TH_SYN | TH_FIN, kept_port, 1001) & TH_RST, 0)
      << "a SYN+FIN reached a handshake under way";
  ::close(kept_sink);
  ::close(reset_sink);
  ::close(listener);
}
#endif

INSTANTIATE_TEST_SUITE_P(loops, draining_server_test,
                         ::testing::Values(loop_wish::io_uring_where_usable, loop_wish::epoll),
                         wish_name);
INSTANTIATE_TEST_SUITE_P(loops, short_deadline_server_test,
                         ::testing::Values(loop_wish::io_uring_where_usable, loop_wish::epoll),
                         wish_name);
INSTANTIATE_TEST_SUITE_P(loops, server_test,
                         ::testing::Values(loop_wish::io_uring_where_usable, loop_wish::epoll),
                         wish_name);
INSTANTIATE_TEST_SUITE_P(loops, loop_per_core_server_test,
                         ::testing::Values(loop_wish::io_uring_where_usable, loop_wish::epoll),
                         wish_name);
INSTANTIATE_TEST_SUITE_P(loops, one_loop_server_test,
                         ::testing::Values(loop_wish::io_uring_where_usable, loop_wish::epoll),
                         wish_name);

}  // namespace
}  // namespace platform::http
