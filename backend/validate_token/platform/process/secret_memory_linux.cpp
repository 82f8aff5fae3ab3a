// Assumes glibc (explicit_bzero): Debian is the only Linux target.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/process/secret_memory.h"

namespace platform::process {

void wipe(void* data, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  explicit_bzero(data, bytes);
}

namespace {

// The length of the mapping that holds `bytes` (at least one page); 0 when that overflows.
std::size_t mapping_bytes(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (bytes > static_cast<std::size_t>(-1) - page) return 0;
  return bytes == 0 ? page : (bytes + page - 1) / page * page;
}

}  // namespace

void* allocate_secret_pages(std::size_t bytes) {
  const std::size_t length = mapping_bytes(bytes);
  if (length == 0) throw std::bad_alloc();
  void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  // Best effort: the pages serve as well without the mark, and the process is also made
  // non-dumpable (make_non_dumpable), so a kernel that refuses it is no reason not to start.
  (void)madvise(data, length, MADV_DONTDUMP);
  return data;
}

void free_secret_pages(void* data, std::size_t bytes) noexcept {
  if (!data) return;
  wipe(data, bytes);
  munmap(data, mapping_bytes(bytes));
}

}  // namespace platform::process
