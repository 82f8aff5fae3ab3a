#pragma once
// Which socket loop a server test asks for, as its GoogleTest parameter: io_uring where the
// system allows it, or epoll. A build with the Asio loop has that loop only, whichever is asked.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace platform::http::testing {

enum class loop_wish { io_uring_where_usable, epoll };

// The parameter's part of a test's name.
inline std::string wish_name(const ::testing::TestParamInfo<loop_wish>& info) {
  return info.param == loop_wish::epoll ? "epoll" : "io_uring_where_usable";
}

inline void PrintTo(loop_wish wish, std::ostream* os) {
  *os << (wish == loop_wish::epoll ? "epoll" : "io_uring where usable");
}

}  // namespace platform::http::testing
