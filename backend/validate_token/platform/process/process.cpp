/*
 * Applies process-wide settings through POSIX and Linux calls, each compiled only where the
 * platform has it; the results of the setting calls are dropped, so startup goes on after a
 * refusal.
 */
#include "platform/process/process.h"

#if defined(__unix__) || defined(__APPLE__)
#include <signal.h>
#include <sys/resource.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace platform::process {

void raise_open_file_limit() {
#if defined(__unix__) || defined(__APPLE__)
  rlimit limit{};
  // A soft limit of 1024 under a hard limit of 4096 becomes 4096.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

void ignore_broken_pipe() {
#if defined(__unix__) || defined(__APPLE__)
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGPIPE, &action, nullptr);
#endif
}

void make_non_dumpable() {
#if defined(__linux__)
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace platform::process
