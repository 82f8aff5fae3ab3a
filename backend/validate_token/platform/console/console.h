#pragma once
// The process's console streams, written byte for byte.

#include <string_view>

namespace platform::console {

// Writes `text` to standard output exactly as given (no line-end translation on any system) and
// flushes it.
void write_out(std::string_view text);

// The same for standard error.
void write_error(std::string_view text);

}  // namespace platform::console
