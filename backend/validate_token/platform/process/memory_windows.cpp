// The Windows C runtime's heap is left to itself: nothing here tunes or trims it.
#include "platform/process/memory.h"

namespace platform::process {

void return_large_blocks_to_the_system() {}

void give_back_free_memory() {}

}  // namespace platform::process
