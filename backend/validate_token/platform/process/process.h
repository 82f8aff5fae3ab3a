#pragma once
// Settings of the whole process that the entry point makes before it serves.

#include <stop_token>

namespace platform::process {

// The cores this process may run on: on Linux its CPU affinity (which container cpusets and
// taskset narrow), elsewhere every core of the machine; 0 when unknown.
unsigned cores_available();

// Raises the soft limit on open files to the hard limit, where the system has such limits:
// every connection holds a descriptor. Quietly leaves the limit as it is when it cannot.
void raise_open_file_limit();

// Ignores SIGPIPE for the whole process (where the system has it): a write to a closed pipe or
// socket, standard output included, then fails with an error the caller may ignore instead of
// ending the process.
void ignore_broken_pipe();

// Makes the process non-dumpable (Linux: PR_SET_DUMPABLE 0): the kernel writes no core dump of
// it, and processes of the same user can neither trace it nor read its memory through /proc;
// only root (CAP_SYS_PTRACE) still can. Does nothing elsewhere, or when the system refuses.
//
// The service does both this and keeps its prepared key in pages marked not to be dumped
// (secret_memory.h): the mark alone leaves the memory open to any process of the same user,
// and this alone leaves the key in a dump that root takes (gdb's gcore) or that the kernel
// writes when the administrator lets it dump such processes (fs.suid_dumpable = 2).
void make_non_dumpable();

// Requests to end the process: SIGTERM and SIGINT (on Windows: Ctrl-C, Ctrl-Break, the console
// closing, and the system shutting down). From this call on they are taken by the process;
// until drain_on_end_request is called, a request ends the process at once, as it would have
// without this. Call it before the process starts any thread: on Linux the signals are then
// blocked in every thread and waited for by one thread of their own, so they interrupt no
// other thread.
void catch_end_requests();

// From now on the first request to end the process (see catch_end_requests) asks `drain` to
// stop, from a thread of its own, and the process goes on so that it can end by itself; a
// second request ends it at once.
void drain_on_end_request(std::stop_source drain);

}  // namespace platform::process
