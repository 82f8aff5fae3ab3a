// Windows has none of these settings: no soft limit on open handles, no SIGPIPE (a write to a
// closed socket or pipe fails with an error), and no dumpable flag of the process's own.
#include "platform/process/process.h"

namespace platform::process {

void raise_open_file_limit() {}

void ignore_broken_pipe() {}

void make_non_dumpable() {}

}  // namespace platform::process
