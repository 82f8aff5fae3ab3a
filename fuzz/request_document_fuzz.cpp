// Reading the token route's request document from arbitrary bodies.
#include <cstdint>
#include <cstdlib>

#include "handlers/token_to_validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [record, error] =
      handlers::read_token_to_validate({reinterpret_cast<const char*>(data), size});
  if (error && error->text.empty()) std::abort();
  return 0;
}
