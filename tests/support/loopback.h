#pragma once
// Small blocking-with-deadline socket helpers for the tests that talk over loopback.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A client connection to 127.0.0.1 (or another loopback address) whose every wait gives up
// after a few seconds, so a test never hangs on a server that does not answer.
struct raw_client {
  asio::io_context io;
  tcp::socket socket{io};
  bool eof = false;  // the server closed the connection
  std::string received;

  static constexpr std::chrono::seconds patience{5};

  // Connects within patience too: a listener that drops the SYN (one that refuses new
  // handshakes) would otherwise hold the connect for the kernel's retries, about two minutes.
  explicit raw_client(unsigned short port, const char* address = "127.0.0.1") {
    std::optional<boost::system::error_code> result;
    socket.async_connect(tcp::endpoint(asio::ip::make_address(address), port),
                         [&result](boost::system::error_code ec) { result = ec; });
    io.run_until(std::chrono::steady_clock::now() + patience);
    boost::system::error_code ignored;
    // A connect that fails leaves the socket open; one given up ends here, its handler run.
    if (!result || *result) socket.close(ignored);
    io.restart();
    io.run();
    io.restart();
  }

  bool connected() const { return socket.is_open(); }

  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
  }

  // Reads until `received` holds at least `size` bytes, the server closes, or patience runs out.
  const std::string& receive_at_least(std::size_t size) {
    auto give_up = std::chrono::steady_clock::now() + patience;
    char chunk[16384];
    while (received.size() < size && !eof) {
      bool done = false;
      socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
        received.append(chunk, n);
        // Running out of patience cancels the read; that is not the server closing.
        if (ec && ec != asio::error::operation_aborted) eof = true;
        done = true;
      });
      io.restart();
      io.run_until(give_up);
      if (!done) {
        socket.cancel();
        io.restart();
        io.run();
        break;
      }
    }
    return received;
  }

  // Reads until the server closes or patience runs out.
  const std::string& receive_all() { return receive_at_least(std::string::npos); }
};

}  // namespace platform::http::testing
