// Listening sockets on Windows: no address reuse, which there would let another process take
// the port from under us, and no port shared between loops (the first loop accepts for all).
#include "platform/http/serving/listeners.h"

namespace platform::http::listeners {

bool can_share_port() { return false; }

boost::system::error_code set_listen_options(boost::asio::ip::tcp::acceptor&, bool) { return {}; }

// Windows has no filter of a listening socket's segments.
void refuse_new_handshakes(boost::asio::ip::tcp::acceptor::native_handle_type) {}

}  // namespace platform::http::listeners
