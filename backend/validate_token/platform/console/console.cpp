/*
 * Writes to a standard stream after switching off line-end translation, which must come before the
 * write, and flushes so the text appears at once.
 */
#include "platform/console/console.h"

#include <cstdio>

#include "platform/console/console_backend.h"

namespace platform::console {
namespace {

void write(std::FILE* stream, std::string_view text) {
  write_bytes_as_given(stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_out(std::string_view text) { write(stdout, text); }

void write_error(std::string_view text) { write(stderr, text); }

}  // namespace platform::console
