// Listening sockets on Linux: a restarted server binds its port again at once, and the loops
// share the port so that the kernel spreads connections over them.
#include <linux/filter.h>
#include <sys/socket.h>

#include <cstdint>
#include <iterator>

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

void refuse_new_handshakes(boost::asio::ip::tcp::acceptor::native_handle_type socket) {
  // A socket filter sees a TCP segment from its header on: it drops those with SYN and
  // without ACK (a new handshake) and keeps every other (the last ACK of a handshake under
  // way). A socket accepted later inherits it, where no segment of that kind is wanted.
  constexpr std::uint32_t flags_offset = 13;
  constexpr std::uint32_t syn = 0x02;
  constexpr std::uint32_t ack = 0x10;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, flags_offset),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, syn | ack),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, syn, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  const sock_fprog filter{.len = static_cast<unsigned short>(std::size(program)),
                          .filter = program};
  // Fails only without memory for the program: closing then resets as it would without it.
  (void)::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
}

}  // namespace platform::http::listeners
