#include "platform/process/secret_memory.h"

#include <cstring>
#include <new>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace platform::process {

void wipe(void* data, std::size_t bytes) noexcept {
  if (bytes == 0) return;
#if defined(_WIN32)
  SecureZeroMemory(data, bytes);
#elif defined(__GLIBC__) || defined(__FreeBSD__) || defined(__OpenBSD__)
  explicit_bzero(data, bytes);
#else
  // A call through a volatile pointer cannot be proven dead and removed.
  static void* (*const volatile set)(void*, int, std::size_t) = std::memset;
  set(data, 0, bytes);
#endif
}

#if defined(_WIN32)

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

#else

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
#if defined(MADV_DONTDUMP)
  // Best effort: the pages serve as well without the mark, and the process is also made
  // non-dumpable (make_non_dumpable), so a kernel that refuses it is no reason not to start.
  (void)madvise(data, length, MADV_DONTDUMP);
#elif defined(MADV_NOCORE)
  (void)madvise(data, length, MADV_NOCORE);
#endif
  return data;
}

void free_secret_pages(void* data, std::size_t bytes) noexcept {
  if (!data) return;
  wipe(data, bytes);
  munmap(data, mapping_bytes(bytes));
}

#endif

}  // namespace platform::process
