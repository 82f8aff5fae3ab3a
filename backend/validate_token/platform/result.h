#pragma once
// The error value of the service: an operation that can fail returns its result
// together with an optional failure; an empty error means success.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// A failure carries one message text, exactly as a client or the console will see it.
struct failure {
  std::string text;
};

template <class T>
struct [[nodiscard]] result {
  T value{};
  std::optional<failure> error;  // empty: success
};

// The outcome of an operation that gives no value: empty on success, else the failure. A
// dropped status fails the build, as a dropped result does.
struct [[nodiscard]] status : std::optional<failure> {
  using std::optional<failure>::optional;
  status(std::optional<failure> error) : std::optional<failure>(std::move(error)) {}  // NOLINT
};

// The failure with `text`, as a result's error or a status.
inline std::optional<failure> fail(std::string_view text) { return failure{std::string(text)}; }

}  // namespace platform
