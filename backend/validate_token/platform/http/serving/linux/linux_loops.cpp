#include "platform/http/serving/linux/linux_loops.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/http/serving/listeners.h"

namespace platform::http::linux_loops {

failure system_failure(const char* call) {
  return failure{std::string("serve: ") + call + ": " + std::system_category().message(errno)};
}

bool out_of_descriptors(int error) {
  return listeners::out_of_descriptors(
      boost::system::error_code(error, boost::system::system_category()));
}

namespace {

// Takes the descriptor of a listening socket out of Asio, which only opened it.
result<int> take_listener(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  int fd = acceptor.release(ec);
  if (ec) return {.error = failure{"serve: " + ec.message()}};
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    auto error = system_failure("fcntl");
    ::close(fd);
    return {.error = std::move(error)};
  }
  return {.value = fd};
}

}  // namespace

result<std::vector<std::vector<int>>> listening_descriptors(const serve_options& options,
                                                            unsigned count, unsigned short& port) {
  // Asio plays no part in serving: it only opens the sockets.
  boost::asio::io_context setup;
  auto [where, address_error] = listeners::resolve_listen_address(setup, options);
  if (address_error) return {.error = address_error};
  auto [listening, listen_error] =
      listeners::open_listeners(std::vector<boost::asio::io_context*>(count, &setup), where);
  if (listen_error) return {.error = listen_error};
  std::vector<std::vector<int>> descriptors(count);
  for (std::size_t i = 0; i < listening.size(); ++i) {
    for (auto& acceptor : listening[i]) {
      auto [fd, error] = take_listener(acceptor);
      if (error) {
        for (const auto& fds : descriptors) {
          for (int taken : fds) ::close(taken);
        }
        return {.error = error};
      }
      descriptors[i].push_back(fd);
    }
  }
  port = where.endpoints[0].address.port();
  return {.value = std::move(descriptors)};
}

void set_no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void close_descriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

void ask(wake_requests& r, std::atomic<bool>& flag) {
  flag = true;
  const std::uint64_t one = 1;
  // Fails only when the count is full, which wakes the loop as well.
  (void)!::write(r.fd, &one, sizeof one);
}

void empty_eventfd(int fd) {
  std::uint64_t count = 0;
  // Fails only when it is already empty.
  (void)!::read(fd, &count, sizeof count);
}

void close_listener(int fd, int accept_flags, const std::function<void(int)>& start) {
  listeners::refuse_new_handshakes(fd);
  loops::close_listener(
      [&] {
        for (;;) {
          const int accepted = ::accept4(fd, nullptr, nullptr, accept_flags);
          if (accepted >= 0) {
            start(accepted);
            return true;
          }
          // One that was aborted before it was accepted: go on with the next. Else the backlog
          // is empty, or no descriptor is left for the rest.
          if (errno != EINTR && errno != ECONNABORTED) return false;
        }
      },
      [fd] {
        // Stops listening at once, also where a submission still holds the socket open.
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      });
}

int schedule::wait_milliseconds(bool work_left) const {
  if (work_left || sweep_unfinished) return 0;
  steady::time_point next = next_sweep;
  if (!accepting) next = std::min(next, accept_resume);
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, 1000));
}

void schedule::pause_accepting() {
  accepting = false;
  accept_resume = now + loops::accept_backoff;
}

bool schedule::accept_again() {
  if (accepting || now < accept_resume) return false;
  accepting = true;
  return true;
}

}  // namespace platform::http::linux_loops
