// The open-file limit, raised at start: every connection holds a descriptor, and a soft limit
// of 1024 (a common default) would refuse clients long before the hard limit does.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/process/process.h"

namespace {

TEST(open_file_limit, the_soft_limit_is_raised_to_the_hard_one) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 64) GTEST_SKIP() << "a hard limit of " << before.rlim_max;
  // Started with a soft limit below the hard one, as a shell or a unit may start the service.
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max / 2 < 1024 ? before.rlim_max / 2 : 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  platform::process::raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
