// Shedding when memory has run out: the 503 that shedding appends needs an allocation, which
// then fails. That must cost the connection shed, and not the loop or its other connections.
//
// Allocations are made to fail by this executable's own operator new, when asked to: an
// executable of its own, so no other test runs with that stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/http/protocol/session.h"
#include "platform/http/protocol/session_state.h"
#include "platform/http/serving/loops.h"
#include "support/healthz_router.h"

namespace {

std::atomic<bool> allocations_fail{false};

}  // namespace

void* operator new(std::size_t bytes) {
  if (allocations_fail) throw std::bad_alloc();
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

}  // namespace
}  // namespace platform::http
