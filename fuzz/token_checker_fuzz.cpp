// The token checker on arbitrary token text: every input gets an answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "verification/validate_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const verification::signing_key key = verification::make_signing_key("fuzz key").value;
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auto [user, error] = verification::validate_token(token, key, 1700000000);
  if (error && error->text.empty()) std::abort();
  return 0;
}
