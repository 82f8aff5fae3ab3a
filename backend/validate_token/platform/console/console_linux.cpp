// Streams on Linux write bytes as given already.
#include "platform/console/console_backend.h"

namespace platform::console {

void write_bytes_as_given(std::FILE*) {}

}  // namespace platform::console
