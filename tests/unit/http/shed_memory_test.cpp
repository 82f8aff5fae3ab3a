// When memory has run out, an allocation that fails costs at most the one connection it was
// for, never the loop or its other connections: shedding (the 503 it appends needs an
// allocation, which then fails), and the lists a loop keeps of its connections (those that used
// up their turn, those with answers to send), which grow as they are first used.
//
// Allocations are made to fail by this executable's own operator new, when asked to: an
// executable of its own, so no other test runs with that stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/protocol/session.h"
#include "platform/http/protocol/session_state.h"
#include "platform/http/serving/loops.h"
#include "platform/http/serving/server.h"
#include "support/healthz_router.h"
#include "support/loop_wish.h"
#include "support/loopback.h"

namespace {

std::atomic<bool> allocations_fail{false};
// On this thread, allocations of at most `small_bytes` fail: the first growth of a vector of a
// few pointers (a loop's lists of connections), where the buffers of a request and its answer
// are larger (a string's first allocation is 31 bytes).
std::atomic<std::thread::id> small_allocations_fail_on{};
constexpr std::size_t small_bytes = 16;

}  // namespace

void* operator new(std::size_t bytes) {
  if (allocations_fail) throw std::bad_alloc();
  if (bytes <= small_bytes && small_allocations_fail_on.load() == std::this_thread::get_id()) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
// GCC takes the free of a pointer from an operator new for a mismatch, but this operator new
// took it from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace platform::http {
namespace {

using testing::healthz_router;
using testing::t0;

const std::string body_head = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";

struct fake_connection {
  http::session session;
  std::size_t held = 0;
  fake_connection* prev = nullptr;
  fake_connection* next = nullptr;
};

// Allocations fail while it lives.
struct out_of_memory {
  out_of_memory() { allocations_fail = true; }
  out_of_memory(const out_of_memory&) = delete;
  out_of_memory& operator=(const out_of_memory&) = delete;
  ~out_of_memory() { allocations_fail = false; }
};

TEST(shedding_without_memory, costs_the_connection_shed_and_no_other) {
  const moment m{.now = t0, .date = 784111777, .turn = 1};
  loops::connection_list<fake_connection> list;
  // Two connections with a body arriving: each would be answered 503 when shed.
  for (int i = 0; i < 2; ++i) {
    auto* c = new fake_connection{.session = make_session(healthz_router(), m)};
    ASSERT_EQ(on_receive(c->session, body_head + std::string(40, 'x'), m), step::receive);
    list.add(c);
    list.count(c);
  }
  fake_connection* largest = list.first;
  state_of(largest->session).unread.assign(100'000, 'u');  // kept input: this one holds the most
  list.count(largest);
  fake_connection* other = largest->next;

  std::vector<fake_connection*> order;
  std::vector<std::pair<fake_connection*, step>> carried_out;
  carried_out.reserve(2);
  {
    const out_of_memory no_memory;
    loops::relieve(list, list.held - 1, order, m,
                   [&](fake_connection* c, step next) { carried_out.emplace_back(c, next); });
  }
  ASSERT_EQ(carried_out.size(), 1u);
  EXPECT_EQ(carried_out[0].first, largest);
  EXPECT_EQ(carried_out[0].second, step::close);
  EXPECT_EQ(held_bytes(largest->session), held_bytes(make_session(healthz_router(), m)))
      << "the connection shed kept its buffers";
  // The other connection goes on: its request is still answered.
  EXPECT_EQ(on_receive(other->session, std::string(60, 'x'), m), step::send);
  EXPECT_TRUE(unsent(other->session).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(resume_list_without_memory, a_connection_not_listed_is_listed_when_memory_is_back) {
  struct waiting {
    bool queued = false;
  } c;
  loops::resume_list<waiting> list;
  {
    const out_of_memory no_memory;
    EXPECT_THROW(list.add(&c), std::bad_alloc);
  }
  EXPECT_FALSE(c.queued) << "marked as waiting, but in no list: it would never be resumed";
  EXPECT_TRUE(list.add(&c));
  int resumed = 0;
  list.run([&](waiting*) { ++resumed; });
  EXPECT_EQ(resumed, 1);
}

using testing::loop_wish;
using testing::raw_client;
using testing::wish_name;

class allocation_failure_server_test : public ::testing::TestWithParam<loop_wish> {
 protected:
  void SetUp() override { loops::allow_io_uring(GetParam() != loop_wish::epoll); }
  void TearDown() override {
    small_allocations_fail_on = std::thread::id{};
    loops::allow_io_uring(false);
  }
};

constexpr std::string_view get_health = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";

// One loop, whose small allocations fail while a client floods it with pipelined requests, so
// that it uses up its turns and waits to be resumed: from the start, or after a first client
// was served (so that the loop's list of sends has room already). The flooding client may be
// closed; the loop serves on, and a client after it is answered.
TEST_P(allocation_failure_server_test, a_list_that_cannot_grow_costs_one_connection) {
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += get_health;  // about 35 reads of 2 KiB
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  for (const bool warmed_up : {false, true}) {
    SCOPED_TRACE(warmed_up ? "after a first client" : "from the start");
    std::stop_source stop;
    std::promise<unsigned short> listening;
    std::optional<failure> served;
    std::jthread server([&] {
      serve_options options;
      options.address = "127.0.0.1";
      options.threads = 1;  // loop 0 alone, on this thread
      options.stop = stop.get_token();
      options.on_listening = [&](unsigned short port) { listening.set_value(port); };
      served = serve(healthz_router(), options);
    });
    const unsigned short port = listening.get_future().get();
    if (warmed_up) {
      raw_client first(port);
      first.send(get_health);
      EXPECT_TRUE(first.receive_at_least(ok.size()).starts_with(ok));
    }
    small_allocations_fail_on = server.get_id();
    {
      raw_client flooder(port);
      std::thread reader([&flooder] {
        char chunk[65536];
        boost::system::error_code ec;
        while (!ec) flooder.socket.read_some(boost::asio::buffer(chunk), ec);
      });
      flooder.send(flood);
      boost::system::error_code ignored;
      flooder.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      reader.join();  // answered and closed, or closed
    }
    small_allocations_fail_on = std::thread::id{};
    raw_client after(port);
    after.send(get_health);
    EXPECT_TRUE(after.receive_at_least(ok.size()).starts_with(ok)) << "the loop has ended";
    stop.request_stop();
    server.join();
    EXPECT_FALSE(served) << served->text;
  }
}

INSTANTIATE_TEST_SUITE_P(loops, allocation_failure_server_test,
                         ::testing::Values(loop_wish::io_uring_where_usable, loop_wish::epoll),
                         wish_name);

}  // namespace
}  // namespace platform::http
