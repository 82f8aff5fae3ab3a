#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "platform/process/process.h"

namespace platform::process {

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void ignore_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGPIPE, &action, nullptr);
}

void make_non_dumpable() { (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace platform::process
