#include "platform/process/memory.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform::process {

void return_large_blocks_to_the_system() {
#if defined(__GLIBC__)
  // glibc maps blocks of at least this size on their own and unmaps them when freed. Left to
  // itself it raises the threshold after each such free, up to 32 MiB, and then keeps freed
  // bodies in its heaps; a fixed threshold turns that off.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block_bytes));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(large_block_bytes));
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace platform::process
