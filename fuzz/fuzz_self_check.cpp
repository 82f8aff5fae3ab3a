// A target that fails on purpose, for scripts/fuzz.sh --self-check: it proves the script reports
// each kind of failure. The input names the failure: "crash", "leak" or "hang"; anything else
// passes.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

// Holds the last "leak" allocation only until it is dropped, so nothing points to it any more.
void* volatile fuzz_self_check_leaked = nullptr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("crash")) std::abort();
  if (input.starts_with("leak")) {
    fuzz_self_check_leaked = std::malloc(1000);
    fuzz_self_check_leaked = nullptr;
  }
  if (input.starts_with("hang"))
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
