// Windows has no soft limit on open handles, no SIGPIPE (a write to a closed socket or pipe
// fails with an error), and no dumpable flag of the process's own. Requests to end the process
// come to the console control handler, on a thread the system starts for each.
#include <thread>

#include "platform/process/end_requests.h"
#include "platform/process/process.h"
#include "platform/windows_api.h"

namespace platform::process {
namespace {

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  // FALSE: the next handler, the system's, ends the process at once.
  if (!end_requests::take()) return FALSE;
  // After a close or shutdown event the system ends the process as soon as this returns (or
  // when its time limit, a few seconds, is up): waiting here lets the drain end it first.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

unsigned cores_available() { return std::thread::hardware_concurrency(); }

void raise_open_file_limit() {}

void ignore_broken_pipe() {}

void make_non_dumpable() {}

void catch_end_requests() { (void)SetConsoleCtrlHandler(on_console_event, TRUE); }

}  // namespace platform::process
