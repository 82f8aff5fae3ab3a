#include "platform/http/serving.h"

#include <boost/asio/ip/v6_only.hpp>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <sys/socket.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace platform::http::serving {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

#if defined(__linux__) && defined(SO_REUSEPORT)
#define VT_HTTP_SHARE_PORT 1
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
#endif

// The error texts read like "listen tcp :8080: bind: address already in use".
failure listen_failure(const std::string& address, const char* step,
                       const boost::system::error_code& ec) {
  // The same words on every system: Windows words these two its own way, and Wine has no
  // texts for socket errors at all ("unknown error (10048)").
  std::string cause = ec == asio::error::address_in_use  ? "address already in use"
                      : ec == asio::error::access_denied ? "permission denied"
                                                         : ec.message();
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z')
    cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  return failure{"listen tcp " + address + ": " + step + ": " + cause};
}

failure serve_failure(const std::exception& e) {
  return failure{std::string("serve: ") + e.what()};
}

// One loop per core this process may run on: its CPU affinity (which container cpusets and
// taskset narrow) where the system tells it, else every core of the machine.
unsigned loop_count(unsigned requested) {
  if (requested != 0) return requested;
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Raises the soft limit on open files to the hard limit, where the system has such limits.
void raise_descriptor_limit() {
#if defined(__unix__) || defined(__APPLE__)
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

// Whether sockets of this process can share a port (SO_REUSEPORT, where the system has it).
bool can_share_port() {
#if defined(VT_HTTP_SHARE_PORT)
  return true;
#else
  return false;
#endif
}

}  // namespace

steady::time_point input_deadline(const connection_state& c, steady::time_point current,
                                  steady::time_point now) {
  switch (c.waiting) {
    case waiting_for::next_request:
      return now + (c.requests_answered == 0 ? head_timeout : idle_timeout);
    case waiting_for::head:
      // Set when the head began (deadline_after_read); later bytes do not extend it.
      return current;
    case waiting_for::body:
      return now + body_timeout;
  }
  return current;
}

steady::time_point deadline_after_read(const connection_state& c, waiting_for waiting_before,
                                       unsigned long long answered_before,
                                       steady::time_point current, steady::time_point now) {
  // Not "the input was empty": the parser takes a head line by line, so that holds after
  // every complete line, and a client sending a line at a time would never time out.
  const bool head_began =
      waiting_before == waiting_for::next_request || c.requests_answered != answered_before;
  return c.waiting == waiting_for::head && head_began ? now + head_timeout : current;
}

bool time_out_connection(connection_state& c, bool lingering) {
  if (lingering || !c.output.empty()) return false;
  time_out(c, std::time(nullptr));
  return !c.output.empty();
}

std::optional<failure> run_loops(unsigned count,
                                 const std::function<std::optional<failure>(unsigned)>& run,
                                 const std::function<void()>& stop_all, std::stop_token stop) {
  std::mutex failure_mutex;
  std::optional<failure> first_failure;
  auto run_one = [&](unsigned i) {
    std::optional<failure> error;
    try {
      error = run(i);
    } catch (const std::exception& e) {
      error = serve_failure(e);
    }
    if (error) {
      std::lock_guard lock(failure_mutex);
      if (!first_failure) first_failure = std::move(error);
      stop_all();
    }
  };
  std::stop_callback on_stop(stop, stop_all);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back(run_one, i);
  run_one(0);
  for (auto& t : threads) t.join();
  return first_failure;
}

result<listen_address> resolve_listen_address(asio::io_context& io,
                                              const serve_options& options) {
  listen_address where;
  if (options.address.empty()) {
    // Appended rather than concatenated: GCC 12 at -O3 warns falsely about `":" + string`.
    where.text = ":";
    where.text += std::to_string(options.port);
    where.endpoints.push_back({tcp::endpoint(tcp::v4(), options.port)});
    boost::system::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v6(), ec);
    if (!ec) where.endpoints.push_back({tcp::endpoint(tcp::v6(), options.port), true});
    return {.value = std::move(where)};
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) return {.error = failure{"listen tcp " + options.address + ": invalid IP address"}};
  where.endpoints.push_back({tcp::endpoint(address, options.port)});
  where.text = address.is_v6() ? "[" + options.address + "]:" : options.address + ":";
  where.text += std::to_string(options.port);
  return {.value = std::move(where)};
}

namespace {

// Opens, binds and listens `acceptor` (not yet open) on one endpoint.
std::optional<failure> open_listener(tcp::acceptor& acceptor,
                                     const listen_address::endpoint& where,
                                     const std::string& text, bool share_port) {
  boost::system::error_code ec;
  acceptor.open(where.address.protocol(), ec);
  if (ec) return listen_failure(text, "socket", ec);
  if (where.v6_only) {
    acceptor.set_option(asio::ip::v6_only(true), ec);
    if (ec) return listen_failure(text, "setsockopt", ec);
  }
#if !defined(_WIN32)
  // On Windows this option would let another process take the port from under us.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return listen_failure(text, "setsockopt", ec);
#endif
#if defined(VT_HTTP_SHARE_PORT)
  if (share_port) {
    acceptor.set_option(reuse_port(true), ec);
    if (ec) return listen_failure(text, "setsockopt", ec);
  }
#else
  (void)share_port;
#endif
  acceptor.bind(where.address, ec);
  if (ec) return listen_failure(text, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_failure(text, "listen", ec);
  return std::nullopt;
}

}  // namespace

result<std::vector<loop_listeners>> open_listeners(
    const std::vector<asio::io_context*>& contexts, listen_address& where) {
  if (contexts.empty() || where.endpoints.empty()) return {};
  const bool share = can_share_port();
  // With port 0 every further socket must join the port the first one was given.
  auto settle_port = [&where](const tcp::acceptor& first) {
    const unsigned short port = first.local_endpoint().port();
    for (auto& e : where.endpoints) e.address.port(port);
  };
  if (share) {
    // Sockets that share a port by SO_REUSEPORT also share it with any other such socket of
    // the same user, so a second copy of the server would start without error. The probes
    // close again before the shared sockets bind.
    loop_listeners probes;
    for (const auto& e : where.endpoints) {
      probes.emplace_back(*contexts[0]);
      if (auto error = open_listener(probes.back(), e, where.text, false)) {
        return {.error = error};
      }
      if (probes.size() == 1) settle_port(probes.back());
    }
  }
  std::vector<loop_listeners> all(share ? contexts.size() : 1);
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (const auto& e : where.endpoints) {
      all[i].emplace_back(*contexts[i]);
      if (auto error = open_listener(all[i].back(), e, where.text, share)) {
        return {.error = error};
      }
      if (i == 0 && all[i].size() == 1) settle_port(all[i].back());
    }
  }
  return {.value = std::move(all)};
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory
#ifdef ENFILE
         || ec == boost::system::error_code(ENFILE, boost::system::system_category())
#endif
      ;
}

}  // namespace platform::http::serving

namespace platform::http {

std::optional<failure> serve(const router& routes, const serve_options& options) {
  try {
    serving::raise_descriptor_limit();
    return serving::serve_loops(routes, options, serving::loop_count(options.threads));
  } catch (const std::exception& e) {
    return serving::serve_failure(e);
  }
}

std::optional<failure> listen_and_serve(const router& routes, unsigned short port) {
  serve_options options;
  options.port = port;
  return serve(routes, options);
}

}  // namespace platform::http
