#pragma once
// What the socket loops share: their timeouts and limits, the rule for a connection's
// deadline, how many loops to run, and opening the listening sockets. Internal to
// platform/http; the loops themselves are server_epoll.cpp (Linux) and server_asio.cpp.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/http/connection.h"
#include "platform/http/server.h"
#include "platform/result.h"

namespace platform::http::serving {

using steady = std::chrono::steady_clock;

// Timeouts, following the defaults of established HTTP servers.
inline constexpr std::chrono::seconds head_timeout{60};  // a request head must arrive within this
inline constexpr std::chrono::seconds body_timeout{60};  // a body may pause this long between reads
inline constexpr std::chrono::seconds idle_timeout{75};  // keep-alive connection with no request
inline constexpr std::chrono::seconds send_timeout{60};  // a client may stall our writes this long
// After the last response of a closing connection we stop sending but read and drop what the
// client still sends for a while: closing with unread input would make the kernel reset the
// connection, which can destroy the response before the client has read it.
inline constexpr std::chrono::seconds linger_timeout{5};
inline constexpr std::size_t linger_bytes = 1 << 20;
// Deadlines are checked by one coarse sweep per loop rather than a timer per connection.
inline constexpr std::chrono::seconds sweep_interval{1};
// Connections one turn of the sweep closes before the loop serves the others again: thousands
// of idle connections can time out in the same second.
inline constexpr int expiries_per_batch = 128;
// When the process is out of file descriptors, accepting again at once would spin.
inline constexpr std::chrono::milliseconds accept_backoff{50};
// Bytes one read asks for: a whole typical request, and little memory per idle connection.
inline constexpr std::size_t read_chunk_bytes = 2048;
// What a lingering connection reads and drops at a time, into a buffer shared by the loop.
inline constexpr std::size_t linger_chunk_bytes = 16 << 10;

// The deadline of a connection that is about to wait for input, given its deadline so far
// (`current`): a fresh connection and an idle keep-alive one get the head or idle timeout from
// now; a head that has begun keeps the deadline its first byte set; a body gets the body
// timeout from now.
steady::time_point input_deadline(const connection_state& c, steady::time_point current,
                                  steady::time_point now);

// The deadline after a read was processed, given what the connection was waiting for and how
// many requests it had answered before: a head that began with this read (no request was in
// progress, or bytes are left after an answered one) gets the head timeout from now.
steady::time_point deadline_after_read(const connection_state& c, waiting_for waiting_before,
                                       unsigned long long answered_before,
                                       steady::time_point current, steady::time_point now);

// A connection whose deadline passed: whether it has an answer to send before it closes (408
// where a request body was arriving and nothing else is queued); when not, it just closes. A
// lingering connection or one whose output is stuck has nothing more to send.
bool time_out_connection(connection_state& c, bool lingering);

// The connections of one loop, linked through their own `prev` and `next` members so that
// adding and removing one allocates nothing. The list owns them.
template <class C>
struct connection_list {
  C* first = nullptr;

  connection_list() = default;
  connection_list(const connection_list&) = delete;
  connection_list& operator=(const connection_list&) = delete;
  ~connection_list() {
    while (first != nullptr) destroy(first);
  }

  void add(C* c) {
    c->next = first;
    if (first != nullptr) first->prev = c;
    first = c;
  }
  void destroy(C* c) {
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (first == c) first = c->next;
    delete c;
  }
};

// What each socket loop implements and `serve` calls, after raising the limit on open files
// and choosing the number of loops (`count`, at least 1). An exception that leaves it becomes
// the failure "serve: <what>".
std::optional<failure> serve_loops(const router& routes, const serve_options& options,
                                   unsigned count);

// Runs `run(i)` for every loop i below `count`: loop 0 on the calling thread, the others on
// threads of their own, and returns once all have returned. When one fails (a failure, or an
// exception, which becomes "serve: <what>"), or when `stop` is requested, `stop_all` is called
// so that the others end too; it may be called from any thread. Returns the first failure.
std::optional<failure> run_loops(unsigned count,
                                 const std::function<std::optional<failure>(unsigned)>& run,
                                 const std::function<void()>& stop_all, std::stop_token stop);

// Where to listen, and how failures name it (":8080", "127.0.0.1:8080", "[::1]:8080").
struct listen_address {
  struct endpoint {
    boost::asio::ip::tcp::endpoint address;
    bool v6_only = false;  // an IPv6 socket that leaves IPv4 to a socket of its own
  };
  std::vector<endpoint> endpoints;
  std::string text;
};

// All interfaces when `options.address` is empty: IPv4 any, and IPv6 any beside it where the
// system has IPv6 (two sockets, as established servers do: an IPv4 client then takes the
// IPv4 path of the network stack, which costs less than mapping it onto IPv6). Else that
// one address. Fails with "listen tcp <address>: invalid IP address".
result<listen_address> resolve_listen_address(boost::asio::io_context& io,
                                              const serve_options& options);

// The listening sockets of one loop.
using loop_listeners = std::vector<boost::asio::ip::tcp::acceptor>;

// Opens the listening sockets, one per endpoint of `where` for each io_context of `contexts`
// (one per loop) where sockets of this process can share a port (SO_REUSEPORT: the kernel
// then spreads connections over the loops), else one set on the first io_context. A plain
// bind first makes a port that another socket holds a failure, as it is without port sharing.
// Sets the port of `where` to the one listened on (the system's choice when it was 0).
// Failures read like "listen tcp :8080: bind: address already in use".
result<std::vector<loop_listeners>> open_listeners(
    const std::vector<boost::asio::io_context*>& contexts, listen_address& where);

// Whether an accept failed for want of descriptors or memory: worth retrying only later.
bool out_of_descriptors(const boost::system::error_code& ec);

}  // namespace platform::http::serving
