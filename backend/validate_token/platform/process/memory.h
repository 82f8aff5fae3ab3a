#pragma once
// How the process's allocator treats large blocks.

#include <cstddef>

namespace platform::process {

// Blocks of at least this size are mapped on their own (with
// return_large_blocks_to_the_system), and take memory a page at a time, as their bytes are
// written; smaller ones share the allocator's heaps.
inline constexpr std::size_t large_block_bytes = 64 << 10;
inline constexpr std::size_t page_bytes = 4096;

// The memory a block of `capacity` bytes (as a string reserves it) takes once its first `used`
// bytes are written: all of it when it is small, else the pages written so far, the first of
// which also holds the allocator's header.
constexpr std::size_t resident_bytes(std::size_t capacity, std::size_t used) {
  if (capacity < large_block_bytes) return capacity;
  constexpr std::size_t header = 16;
  return (used + header + page_bytes - 1) / page_bytes * page_bytes;
}

// Makes the allocator hand large blocks (request bodies, buffers of slow clients) back to the
// system when they are freed, rather than keep them for reuse: memory that a burst of such
// clients took is given back once they are gone, and what the server counts as held is what
// it really holds. Does nothing where the allocator has no such setting.
void return_large_blocks_to_the_system();

// Gives free memory in the allocator's heaps back to the system, as after many connections
// have closed. Costs a walk over the heaps; does nothing where the allocator cannot.
void give_back_free_memory();

}  // namespace platform::process
