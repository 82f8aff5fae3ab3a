// Listening sockets on Linux: a restarted server binds its port again at once, and the loops
// share the port so that the kernel spreads connections over them.
#include <sys/socket.h>

#include "platform/http/serving/listeners.h"

namespace platform::http::listeners {

bool can_share_port() { return true; }

boost::system::error_code set_listen_options(boost::asio::ip::tcp::acceptor& acceptor,
                                             bool share_port) {
  using reuse_port = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec && share_port) acceptor.set_option(reuse_port(true), ec);
  return ec;
}

}  // namespace platform::http::listeners
