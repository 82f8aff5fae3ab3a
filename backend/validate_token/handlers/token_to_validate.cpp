/*
 * Turns a JSON body into a record by handing on_member to the JSON reader as a callback, with a
 * local decoding as its context. on_member cannot return a failure, so it parks a wrong-kind token
 * in first_mismatch. read_token_to_validate then weighs the outcomes.
 */
#include "handlers/token_to_validate.h"

#include <optional>

#include "platform/json/json_reader.h"

namespace handlers {
namespace {

namespace json = platform::json;

struct decoding {
  token_to_validate record;
  std::optional<platform::failure>
      first_mismatch;  // the first one is reported, after the rest is read
};

void on_member(void* context, const json::member& m) {
  auto& d = *static_cast<decoding*>(context);
  if (!json::name_equals_fold(m.name, "token")) return;
  if (m.value_kind == json::kind::null) return;
  if (m.value_kind != json::kind::string) {
    if (!d.first_mismatch)
      d.first_mismatch = platform::failure{
          json::kind_mismatch(json::kind_name(m.value_kind), "token_to_validate.token", "string")};
    return;
  }
  const std::string_view raw = json::string_content(m.value);
  // append_unescaped adds to what is there, so without this a repeated member would join its
  // values: "a" followed by an escaped "b" would give "ab".
  d.record.Token.clear();
  if (json::is_plain(raw))
    d.record.Token.assign(raw);
  else
    json::append_unescaped(d.record.Token, raw);
}

}  // namespace

platform::result<token_to_validate> read_token_to_validate(std::string_view body) {
  decoding d;
  auto [doc, error] = json::read(body, json::mode::first_value,
                                 {.members = {.on_member = on_member, .context = &d}});
  // The reader's own failure outranks a wrong top-level kind, and that outranks a parked mismatch.
  if (error) return {.error = std::move(error)};
  if (doc.top_kind != json::kind::object && doc.top_kind != json::kind::null)
    return {.error = platform::failure{
                json::kind_mismatch(json::kind_name(doc.top_kind), "token_to_validate", "object")}};
  if (d.first_mismatch) return {.error = std::move(d.first_mismatch)};
  return {.value = std::move(d.record)};
}

}  // namespace handlers
