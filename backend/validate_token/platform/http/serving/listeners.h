#pragma once
// Opening the listening sockets of the server, and the texts of listening failures.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <vector>

#include "platform/http/serving/server.h"
#include "platform/result.h"

namespace platform::http::listeners {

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

// What differs between systems in opening a listening socket (listen_options_<system>.cpp).
// Whether sockets of this process can share a port (SO_REUSEPORT: the kernel then spreads
// connections over the loops).
bool can_share_port();
// Sets the options `acceptor` (open, not bound yet) needs on this system, sharing the port
// when `share_port`; returns the error of the option that failed.
boost::system::error_code set_listen_options(boost::asio::ip::tcp::acceptor& acceptor,
                                             bool share_port);

// Has the listening socket `socket` take no new handshake from now on, so that closing it
// after its backlog has been accepted resets no client that connected meanwhile: such a
// client's SYN is dropped, its connect retries after about a second and is refused then.
// Handshakes under way (a SYN already answered) still complete. Best effort: where the system
// cannot (Windows), nothing changes, and a client whose handshake completes between the last
// accept and the close is reset.
void refuse_new_handshakes(boost::asio::ip::tcp::acceptor::native_handle_type socket);

// Whether an accept failed for want of descriptors or memory: worth retrying only later.
bool out_of_descriptors(const boost::system::error_code& ec);

}  // namespace platform::http::listeners
