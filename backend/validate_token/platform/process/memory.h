#pragma once
// How the process's allocator treats large blocks.

namespace platform::process {

// Makes the allocator hand large blocks (request bodies, buffers of slow clients) back to the
// system when they are freed, rather than keep them for reuse: memory that a burst of such
// clients took is given back once they are gone, and what the server counts as held is what
// it really holds. Does nothing where the allocator has no such setting.
void return_large_blocks_to_the_system();

// Gives free memory in the allocator's heaps back to the system, as after many connections
// have closed. Costs a walk over the heaps; does nothing where the allocator cannot.
void give_back_free_memory();

}  // namespace platform::process
