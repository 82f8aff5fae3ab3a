#pragma once
// Settings of the whole process that the entry point makes before it serves.

namespace platform::process {

// Raises the soft limit on open files to the hard limit, where the system has such limits:
// every connection holds a descriptor. Quietly leaves the limit as it is when it cannot.
void raise_open_file_limit();

// Ignores SIGPIPE for the whole process (where the system has it): a write to a closed pipe or
// socket, standard output included, then fails with an error the caller may ignore instead of
// ending the process.
void ignore_broken_pipe();

}  // namespace platform::process
