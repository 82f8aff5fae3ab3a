#include <new>

#include "platform/process/secret_memory.h"
#include "platform/windows_api.h"

namespace platform::process {

void wipe(void* data, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  SecureZeroMemory(data, bytes);
}

void* allocate_secret_pages(std::size_t bytes) {
  // Windows has no mark that keeps pages out of a dump: the pages are only kept apart.
  void* data =
      VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!data) throw std::bad_alloc();
  return data;
}

void free_secret_pages(void* data, std::size_t bytes) noexcept {
  if (!data) return;
  wipe(data, bytes);
  VirtualFree(data, 0, MEM_RELEASE);
}

}  // namespace platform::process
