// The Linux build assumes glibc's allocator (mallopt, malloc_trim): Debian is the only Linux
// target.
#include <malloc.h>

#include "platform/process/memory.h"

namespace platform::process {

void return_large_blocks_to_the_system() {
  // glibc maps blocks of at least this size on their own and unmaps them when freed. Left to
  // itself it raises the threshold after each such free, up to 32 MiB, and then keeps freed
  // bodies in its heaps; a fixed threshold turns that off.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block_bytes));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(large_block_bytes));
}

void give_back_free_memory() { (void)malloc_trim(0); }

}  // namespace platform::process
