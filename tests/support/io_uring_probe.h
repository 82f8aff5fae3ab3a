#pragma once
// Whether the kernel gives this process an io_uring, asked without the server (Linux only).

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::http::testing {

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

}  // namespace platform::http::testing
