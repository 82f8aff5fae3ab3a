#pragma once
// Memory for secrets: copies that pass through are wiped when freed, and what is kept for the
// life of the process lives in pages of its own that core dumps leave out.

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace platform::process {

// Overwrites `bytes` bytes at `data` with zeros, in a way the compiler may not drop as a store
// that is never read again (explicit_bzero; SecureZeroMemory on Windows).
void wipe(void* data, std::size_t bytes) noexcept;

// At least `bytes` bytes in whole pages that no other allocation shares, marked to be left out
// of core dumps where the system has such a mark (Linux: MADV_DONTDUMP, which the kernel's core
// dumps and gdb's gcore both honour; elsewhere the pages are plain). Throws std::bad_alloc when
// the system has no memory to give.
void* allocate_secret_pages(std::size_t bytes);

// Wipes and returns memory from allocate_secret_pages; `bytes` is the size asked for there.
void free_secret_pages(void* data, std::size_t bytes) noexcept;

// The standard allocator, except that every block is wiped before it is freed: a container
// that grows leaves no copy behind in the blocks it gave up.
template <class T>
struct wiping_allocator {
  using value_type = T;

  wiping_allocator() = default;
  template <class U>
  wiping_allocator(const wiping_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
};

template <class T, class U>
bool operator==(const wiping_allocator<T>&, const wiping_allocator<U>&) noexcept {
  return true;
}

// An allocator for long-lived secrets: each block gets pages of its own from
// allocate_secret_pages. Meant for a few small objects (a page each at least).
template <class T>
struct secret_page_allocator {
  using value_type = T;

  secret_page_allocator() = default;
  template <class U>
  secret_page_allocator(const secret_page_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_secret_pages(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_secret_pages(p, n * sizeof(T)); }
};

template <class T, class U>
bool operator==(const secret_page_allocator<T>&, const secret_page_allocator<U>&) noexcept {
  return true;
}

// Bytes of a secret on their way through (the signing key as it is fetched): always on the
// heap, never inline as a short string would be, and wiped when freed.
using secret_bytes = std::vector<char, wiping_allocator<char>>;

}  // namespace platform::process
