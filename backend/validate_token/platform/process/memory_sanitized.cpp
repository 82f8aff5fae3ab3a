// A sanitizer build (VT_SANITIZE): the sanitizer's allocator serves every allocation and keeps
// freed memory in its own quarantine, so there is no C library heap to tune or trim.
#include "platform/process/memory.h"

namespace platform::process {

void return_large_blocks_to_the_system() {}

void give_back_free_memory() {}

}  // namespace platform::process
