/*
 * Makes one fetch and turns its outcome into either the key or a failure text; a transport failure
 * passes through unchanged, while a status other than 200 gets a text built here.
 */
#include "main/key_loading.h"

#include <string>

#include "platform/http/client/client.h"
#include "platform/http/protocol/response_writer.h"

namespace service {

platform::result<platform::process::secret_bytes> load_key(std::string_view url) {
  auto [answer, error] = platform::http::get(url);
  if (error) return {.error = std::move(error)};
  if (answer.status != 200) {
    std::string text =
        "Get \"" + std::string(url) + "\": unexpected status " + std::to_string(answer.status);
    // An empty reason adds nothing, so the text does not end in a space.
    if (auto reason = platform::http::reason_phrase(answer.status); !reason.empty())
      text.append(" ").append(reason);
    return {.error = platform::failure{std::move(text)}};
  }
  return {.value = std::move(answer.body)};
}

}  // namespace service
