#pragma once
// What each platform's source defines for console.cpp. Internal to platform/console.

#include <cstdio>

namespace platform::console {

// Makes `stream` write each byte as given, with no line-end translation.
void write_bytes_as_given(std::FILE* stream);

}  // namespace platform::console
