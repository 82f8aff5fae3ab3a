// The entry point: registers the routes, loads the signing key from the key service, and only
// then starts listening. Start-up failures are the only console output, and the process returns
// normally (exit status 0) after any of them. Once serving, a request to end the process
// (SIGTERM, SIGINT; Ctrl-C and the like on Windows) drains the server, and the process then
// returns normally too; a second request ends it at once.

#include <stop_token>
#include <string_view>
#include <utility>

#include "handlers/validator_handler.h"
#include "main/health_handler.h"
#include "main/key_loading.h"
#include "platform/console/console.h"
#include "platform/http/protocol/router.h"
#include "platform/http/serving/server.h"
#include "platform/process/memory.h"
#include "platform/process/process.h"
#include "verification/validate_token.h"

namespace {

constexpr unsigned short listen_port = 8080;

// Fetches the key and prepares it. The fetched bytes are wiped as they are freed on return, so
// from then on only the prepared states, in pages kept out of core dumps, hold the key.
platform::result<verification::signing_key> load_signing_key() {
  auto [bytes, error] = service::load_key();
  if (error) return {.error = std::move(error)};
  return verification::make_signing_key(std::string_view(bytes.data(), bytes.size()));
}

}  // namespace

int main() {
  // First of all: the requests to end the process are taken by a thread of their own, which
  // must be set up before any other thread starts; a start that fails writes a line to a
  // console that may be a pipe nobody reads any more; and the key must never be in a process
  // that can be dumped or traced.
  platform::process::catch_end_requests();
  platform::process::ignore_broken_pipe();
  platform::process::make_non_dumpable();

  platform::http::router routes;
  platform::http::add_route(routes, "/healthz", service::health_handler);
  platform::http::add_route(routes, "/validate_token", handlers::validator_handler);

  auto [key, key_error] = load_signing_key();
  if (key_error) {
    platform::console::write_out(key_error->text + "\n");
    return 0;
  }
  // Stored completely before the listener starts: handlers read it without a lock.
  verification::set_key(std::move(key));

  platform::process::raise_open_file_limit();
  platform::process::return_large_blocks_to_the_system();
  std::stop_source drain;
  platform::process::drain_on_end_request(drain);
  if (auto listen_error =
          platform::http::listen_and_serve(routes, listen_port, drain.get_token())) {
    platform::console::write_error(listen_error->text);  // no line break, as callers expect
    return 0;
  }
  return 0;
}
