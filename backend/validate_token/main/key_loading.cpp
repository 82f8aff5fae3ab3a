#include "main/key_loading.h"

#include "platform/http/client.h"

namespace service {
namespace {

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

}  // namespace

platform::result<std::string> load_key(std::string_view url) {
  auto [answer, error] = platform::http::get(url);
  if (error) return {.error = std::move(error)};
  if (answer.status != 200) {
    std::string text = "Get \"" + std::string(url) + "\": unexpected status " + std::to_string(answer.status);
    if (auto reason = reason_phrase(answer.status); !reason.empty()) text.append(" ").append(reason);
    return {.error = platform::failure{std::move(text)}};
  }
  return {.value = std::move(answer.body)};
}

}  // namespace service
