// The client where the system answers otherwise than loopback usually does: a name with more
// than one address, tried in turn, and an io_context that cannot be made (no descriptor for its
// epoll). The failure text is the one key loading prints, so it is compared whole.
//
// This executable's own getaddrinfo and epoll_create1 stand in for the C library's, which the
// client reaches through Asio: an executable of its own, so no other test runs with them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/epoll.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client/client.h"
#include "support/next_symbol.h"

namespace {

using platform::http::testing::next_symbol;

// The name only this executable resolves, to the addresses in `addresses` (numeric host and
// port each), in that order.
constexpr const char* two_addresses = "two-addresses.test";
std::vector<std::pair<std::string, std::string>> addresses;
// epoll_create1 fails with this errno on its next call (0: it does not fail).
std::atomic<int> epoll_error{0};

}  // namespace

// NOLINTBEGIN(cert-dcl50-cpp): stand-ins for the C library's calls, with their signatures
extern "C" {

// The list is the C library's own answers for each numeric address, joined, so its
// freeaddrinfo, which frees node by node, frees it.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using real_type = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = next_symbol<real_type>("getaddrinfo");
  if (node == nullptr || std::strcmp(node, two_addresses) != 0) {
    return real(node, service, hints, res);
  }
  addrinfo numeric{};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  numeric.ai_family = AF_UNSPEC;
  addrinfo* first = nullptr;
  addrinfo** tail = &first;
  for (const auto& [host, port] : addresses) {
    if (const int code = real(host.c_str(), port.c_str(), &numeric, tail); code != 0) return code;
    while (*tail != nullptr) tail = &(*tail)->ai_next;
  }
  *res = first;
  return first == nullptr ? EAI_NONAME : 0;
}

int epoll_create1(int flags) {
  static const auto real = next_symbol<int (*)(int)>("epoll_create1");
  if (const int error = epoll_error.exchange(0); error != 0) {
    errno = error;
    return -1;
  }
  return real(flags);
}
}
// NOLINTEND(cert-dcl50-cpp)

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A port on `address` that nothing listens on: one the system gave and took back.
std::string refusing_port(const char* address) {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address(address), 0));
  return std::to_string(probe.local_endpoint().port());
}

// Answers one connection on `address` with a body, on a thread of its own.
struct one_answer {
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;

  explicit one_answer(const char* address)
      : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)) {
    thread = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket socket = acceptor.accept(ec);
      if (ec) return;
      std::string head;
      asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      asio::write(socket,
                  asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n"
                                                "Content-Length: 7\r\n\r\nthe key")),
                  ec);
    });
  }
  one_answer(const one_answer&) = delete;
  one_answer& operator=(const one_answer&) = delete;
  // A client of its own ends an accept that no other client came for (closing the acceptor
  // would not wake a blocked accept).
  ~one_answer() {
    boost::system::error_code ec;
    tcp::socket(io).connect(acceptor.local_endpoint(), ec);
    thread.join();
  }
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
};

bool ipv6_loopback() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor probe(io);
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

// The addresses are tried in turn: the first that takes the connection serves, over a socket
// of its own family; when none does, the failure names the first address and its cause.
TEST(client_system_calls, a_name_with_two_addresses_is_served_by_the_first_that_connects) {
  struct address_case {
    const char* refusing;  // the first address, which refuses
    const char* serving;   // the second, which answers; nullptr: it refuses too
  };
  const address_case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "::1"},
      {"::1", "127.0.0.1"},
      {"127.0.0.1", nullptr},
  };
  const bool ipv6 = ipv6_loopback();
  for (const address_case& c : cases) {
    const std::string second = c.serving != nullptr ? c.serving : "127.0.0.2";
    SCOPED_TRACE(std::string(c.refusing) + " then " + second);
    if (!ipv6 && (second == "::1" || std::string_view(c.refusing) == "::1")) continue;
    const std::string first_port = refusing_port(c.refusing);
    std::optional<one_answer> server;
    if (c.serving != nullptr) server.emplace(c.serving);
    addresses = {{c.refusing, first_port},
                 {second, server ? server->port() : refusing_port("127.0.0.1")}};
    const std::string url = std::string("http://") + two_addresses + "/k";
    auto [got, error] = get(url);
    if (c.serving != nullptr) {
      ASSERT_FALSE(error) << error->text;
      EXPECT_EQ(got.status, 200u);
      EXPECT_EQ(std::string(got.body.begin(), got.body.end()), "the key");
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->text, "Get \"" + url + "\": dial tcp " + c.refusing + ":" + first_port +
                                 ": connect: connection refused");
    }
  }
}

// With no descriptor for the io_context's epoll, nothing is fetched: the failure names the
// address and what the system said.
TEST(client_system_calls, no_descriptor_for_the_event_loop_is_a_failure) {
  const std::string url = "http://127.0.0.1:" + refusing_port("127.0.0.1") + "/k";
  epoll_error = EMFILE;
  auto [got, error] = get(url);
  EXPECT_EQ(epoll_error, 0) << "epoll_create1 was never called";
  epoll_error = 0;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Get \"" + url + "\": epoll: Too many open files [system:24]");
}

}  // namespace
}  // namespace platform::http
