#include "platform/console/console.h"

#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace platform::console {
namespace {

void write(std::FILE* stream, std::string_view text) {
#if defined(_WIN32)
  // Text mode would turn each line break into CR LF; the service writes the same bytes
  // everywhere.
  _setmode(_fileno(stream), _O_BINARY);
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_out(std::string_view text) { write(stdout, text); }

void write_error(std::string_view text) { write(stderr, text); }

}  // namespace platform::console
