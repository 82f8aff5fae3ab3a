#pragma once
// Which socket loop a server test asks for, as its GoogleTest parameter: io_uring where the
// system allows it, or epoll. A build with the Asio loop has that loop only, whichever is asked.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#if defined(__linux__)
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace platform::http::testing {

enum class loop_wish { io_uring_where_usable, epoll };

// The parameter's part of a test's name.
inline std::string wish_name(const ::testing::TestParamInfo<loop_wish>& info) {
  return info.param == loop_wish::epoll ? "epoll" : "io_uring_where_usable";
}

inline void PrintTo(loop_wish wish, std::ostream* os) {
  *os << (wish == loop_wish::epoll ? "epoll" : "io_uring where usable");
}

#if defined(__linux__)
// Whether the kernel gives this process an io_uring instance set up as the io_uring loop sets
// its own up; asked directly, not through the server.
inline bool kernel_gives_io_uring() {
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  const long fd = ::syscall(__NR_io_uring_setup, 4, &params);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}
#endif

}  // namespace platform::http::testing
