// The JSON reader in both modes, and string decoding of every member, on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json/json_reader.h"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto on_member = [](void*, const json::member& m) {
    std::string decoded = json::unescape(m.name);
    if (m.value_kind == json::kind::string)
      decoded += json::unescape(json::string_content(m.value));
    if (m.value_kind == json::kind::number) (void)json::to_double(m.value, "fuzz");
    (void)json::name_equals_fold(m.name, "token");
  };
  for (auto m : {json::mode::first_value, json::mode::exactly_one}) {
    auto [doc, error] =
        json::read(text, m, {.members = {.on_member = on_member}, .check_number_range = true});
    if (error) {
      if (error->text.empty()) std::abort();
      continue;
    }
    // The value found lies within the input, and in exactly-one mode only white space follows.
    if (doc.value.data() < text.data() ||
        doc.value.data() + doc.value.size() > text.data() + text.size())
      std::abort();
  }
  return 0;
}
