#pragma once

// For the tests that stand in for a C library call: `next_symbol<F>("name")` is the call the
// stand-in passes on to (the next definition after this program's own).

#include <dlfcn.h>

namespace platform::http::testing {

template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace platform::http::testing
