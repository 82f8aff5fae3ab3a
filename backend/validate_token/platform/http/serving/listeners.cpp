#include "platform/http/serving/listeners.h"

#include <boost/asio/ip/v6_only.hpp>

namespace platform::http::listeners {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

}  // namespace

result<listen_address> resolve_listen_address(asio::io_context& io, const serve_options& options) {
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
status open_listener(tcp::acceptor& acceptor, const listen_address::endpoint& where,
                     const std::string& text, bool share_port) {
  boost::system::error_code ec;
  acceptor.open(where.address.protocol(), ec);
  if (ec) return listen_failure(text, "socket", ec);
  if (where.v6_only) {
    acceptor.set_option(asio::ip::v6_only(true), ec);
    if (ec) return listen_failure(text, "setsockopt", ec);
  }
  ec = set_listen_options(acceptor, share_port);
  if (ec) return listen_failure(text, "setsockopt", ec);
  acceptor.bind(where.address, ec);
  if (ec) return listen_failure(text, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_failure(text, "listen", ec);
  return std::nullopt;
}

}  // namespace

result<std::vector<loop_listeners>> open_listeners(const std::vector<asio::io_context*>& contexts,
                                                   listen_address& where) {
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
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace platform::http::listeners
