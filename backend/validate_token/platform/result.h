#pragma once
// The error value of the service: an operation that can fail returns its result
// together with an optional failure; an empty error means success.

#include <optional>
#include <string>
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

// Shorthand for building an error value.
inline std::optional<failure> fail(std::string text) { return failure{std::move(text)}; }

}  // namespace platform
