/*
 * Runs the token endpoint on a loopback server with four threads while sixteen clients send it
 * good and bad tokens at once, and expects every request to get its own answer. The signing key is
 * installed before the server starts, and the port comes back through a promise. Each client
 * thread cuts the answers out of its receive buffer one at a time. A wrong or lost answer shows as
 * a shortfall in one shared counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "handlers/validator_handler.h"
#include "platform/base64url/base64url.h"
#include "platform/crypto/hmac.h"
#include "platform/http/serving/server.h"
#include "support/loopback.h"
#include "support/mint.h"
#include "verification/validate_token.h"

namespace {

namespace http = platform::http;
namespace base64url = platform::base64url;

const std::string key_bytes = "concurrency test key";

std::string mint(std::string_view claims, std::string_view key = key_bytes) {
  return test_support::mint(R"({"alg":"HS256"})", claims, key);
}

std::string post(std::string_view body) {
  return "POST /validate_token HTTP/1.1\r\nHost: t\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Takes one whole response off the front of `buffer`: its status line and body.
bool take_response(std::string& buffer, std::string& status_line, std::string& body) {
  const std::size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::size_t at = buffer.find("Content-Length: ");
  // The length must stand in the first head; a match past head_end would belong to a body or a
  // later response.
  if (at == std::string::npos || at > head_end) return false;
  // 16 is the length of "Content-Length: "; stoul stops at the line break after the digits.
  const std::size_t length = std::stoul(buffer.substr(at + 16));
  if (buffer.size() < head_end + 4 + length) return false;
  status_line = buffer.substr(0, buffer.find("\r\n"));
  body = buffer.substr(head_end + 4, length);
  buffer.erase(0, head_end + 4 + length);
  return true;
}

TEST(service, many_clients_at_once_with_mixed_tokens) {
  auto [key, error] = verification::make_signing_key(key_bytes);
  ASSERT_FALSE(error);
  verification::set_key(std::move(key));

  http::router routes;
  http::add_route(routes, "/validate_token", handlers::validator_handler);
  std::stop_source stop;
  std::promise<unsigned short> listening;
  // serve holds this thread until a stop is requested. The lambda uses routes, stop and listening
  // by reference, so they must outlive the join at the end.
  std::thread server([&] {
    auto failure =
        http::serve(routes, {.address = "127.0.0.1",
                             .port = 0,
                             .threads = 4,
                             .stop = stop.get_token(),
                             .on_listening = [&](unsigned short p) { listening.set_value(p); }});
    EXPECT_FALSE(failure) << failure->text;
  });
  // Port 0 lets the system choose, so wait for the number it chose.
  const unsigned short port = listening.get_future().get();

  struct exchange {
    std::string body, status, answer;
  };
  // Each answer is a whole body: a refused token gives "Token invalid" run straight into the
  // reason.
  const std::vector<exchange> exchanges = {
      {R"({"token":")" + mint(R"({"user":"alice"})") + R"("})", "HTTP/1.1 200 OK", "alice"},
      {R"({"token":")" + mint(R"({"user":"bob"})", "wrong key") + R"("})",
       "HTTP/1.1 401 Unauthorized", "Token invalidsignature is invalid"},
      {R"({"token":")" + mint(R"({"user":"carol","exp":1})") + R"("})", "HTTP/1.1 401 Unauthorized",
       "Token invalidToken is expired"},
      {R"({"token":)", "HTTP/1.1 400 Bad Request", "JSON format is invalidunexpected EOF"},
      {R"({"token":"a.b"})", "HTTP/1.1 401 Unauthorized",
       "Token invalidtoken contains an invalid number of segments"},
  };

  constexpr int clients = 16, rounds = 60;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      http::testing::raw_client client(port);
      for (int r = 0; r < rounds; ++r) {
        // Client 0 starts at exchange 0 and client 1 at exchange 1, so neighbouring clients send
        // different tokens in the same round.
        const exchange& e = exchanges[(c + r) % exchanges.size()];
        client.send(post(e.body));
        std::string status, answer;
        while (!take_response(client.received, status, answer)) {
          const std::size_t before = client.received.size();
          client.receive_at_least(before + 1);
          if (client.received.size() == before) return;  // closed or timed out
        }
        if (status == e.status && answer == e.answer) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), clients * rounds);
  // Without this request the join below would not return.
  stop.request_stop();
  server.join();
}

}  // namespace
