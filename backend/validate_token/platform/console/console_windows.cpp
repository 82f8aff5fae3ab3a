#include <fcntl.h>
#include <io.h>

#include "platform/console/console_backend.h"

namespace platform::console {

// Text mode would turn each line break into CR LF; the service writes the same bytes
// everywhere.
void write_bytes_as_given(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

}  // namespace platform::console
