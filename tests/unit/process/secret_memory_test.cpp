/*
 * Checks the page allocator for secrets: blocks start on 4096-byte boundaries, can be written up
 * to their last byte and are freed with the size they were asked for, impossible sizes throw, and
 * a wipe stays inside its range.
 */
#include "platform/process/secret_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>

namespace process = platform::process;

namespace {

TEST(secret_memory, blocks_are_whole_pages_apart_and_hold_every_byte_asked_for) {
  constexpr std::size_t page = 4096;
  constexpr std::array<std::size_t, 6> sizes = {0, 1, page - 1, page, page + 1, 3 * page + 5};
  for (const std::size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    void* first = process::allocate_secret_pages(bytes);
    void* second = process::allocate_secret_pages(bytes);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % page, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % page, 0u);
    EXPECT_NE(first, second);
    // Every byte asked for (and a page's worth for an empty block) can be written.
    const std::size_t writable = bytes == 0 ? page : bytes;
    std::memset(first, 0xA5, writable);
    std::memset(second, 0x5A, writable);
    EXPECT_EQ(static_cast<unsigned char*>(first)[writable - 1], 0xA5);
    process::free_secret_pages(first, bytes);
    process::free_secret_pages(second, bytes);
  }
  process::free_secret_pages(nullptr, 0);
}

TEST(secret_memory, sizes_the_system_cannot_give_throw_bad_alloc) {
  constexpr std::size_t most = static_cast<std::size_t>(-1);
  EXPECT_THROW(process::allocate_secret_pages(most), std::bad_alloc);
  // Rounded up to a multiple of 4096, this size becomes 2^64 - 4096 with a 64-bit size_t and does
  // not wrap, while the one above would wrap to 0.
  EXPECT_THROW(process::allocate_secret_pages(most - 4096), std::bad_alloc);
  EXPECT_THROW(process::allocate_secret_pages(most / 2), std::bad_alloc);
  // A count whose size in bytes wraps around to a small one.
  const std::size_t count = most / sizeof(std::uint64_t) + 2;
  // With a 64-bit size_t the count is 2^61 + 1; times 8 that wraps to 8, so an unchecked product
  // would ask for 8 bytes and succeed.
  EXPECT_THROW(process::secret_page_allocator<std::uint64_t>{}.allocate(count), std::bad_alloc);
}

TEST(secret_memory, wipe_zeroes_exactly_the_bytes_given) {
  std::array<unsigned char, 16> bytes{};
  bytes.fill(0xFF);
  process::wipe(bytes.data() + 4, 8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], i >= 4 && i < 12 ? 0 : 0xFF) << i;
  }
  process::wipe(nullptr, 0);
}

}  // namespace
