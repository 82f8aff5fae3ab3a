#include "platform/http/protocol/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>

#include "platform/http/protocol/response_writer.h"
#include "platform/http/protocol/server_texts.h"
#include "platform/process/memory.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;

// Buffers that grew past these sizes for one large request are given back between requests,
// so that an idle connection stays small.
constexpr std::size_t kept_output_bytes = 64 << 10;
constexpr std::size_t kept_body_bytes = 64 << 10;

// Answers with a text of the server's own and closes: the rest of the input cannot be trusted
// to be framed correctly.
void refuse(connection_state& c, unsigned status, std::time_t now) {
  append_response(c.output, status, server_text(status), true, connection_header::close, now);
  c.close = true;
  c.parser.reset();
}

void refuse_for(connection_state& c, const beast::error_code& ec, std::time_t now) {
  if (ec == beast::http::error::body_limit) return refuse(c, 413, now);
  if (ec == beast::http::error::header_limit) return refuse(c, 431, now);
  refuse(c, 400, now);
}

void answer_request(connection_state& c, std::time_t now) {
  incoming_request& in = c.incoming;
  if (!target_path(in.target, in.path)) return refuse(c, 400, now);
  bool keep_alive = c.parser->keep_alive();
  c.parser.reset();

  c.res.status = 200;
  c.res.body.clear();
  try {
    dispatch(*c.routes, c.res, request{in.method, in.path, in.body});
  } catch (...) {
    // A handler's failure (say, memory running out) ends its request, not the server.
    c.res.status = 500;
    c.res.body.assign(server_text(500));
  }

  connection_header connection = connection_header::none;
  if (!keep_alive || c.draining) {
    connection = connection_header::close;
    c.close = true;
  } else if (in.version < 11) {
    connection = connection_header::keep_alive;
  }
  append_response(c.output, c.res.status, c.res.body, in.method != "HEAD", connection, now);
  ++c.requests_answered;
  c.empty_line_skipped = false;
}

// One empty line before a request line is ignored, as clients may send one after a body.
// Returns the bytes to skip, or nothing when only part of such a line is there yet. Once one
// was skipped, the next line is the request's, also when it comes in a read of its own.
std::optional<std::size_t> leading_empty_line(connection_state& c, std::string_view data) {
  if (c.empty_line_skipped) return 0;
  const std::size_t skip = data.starts_with("\r\n") ? 2 : data.starts_with("\n") ? 1 : 0;
  if (skip == 0 && data == "\r") return std::nullopt;
  c.empty_line_skipped = skip > 0;
  return skip;
}

// Answers the complete requests at the front of `data`; returns how many bytes were taken.
std::size_t answer_complete_requests(connection_state& c, std::string_view data, std::time_t now) {
  std::size_t taken = 0;
  while (!c.close) {
    std::string_view rest = data.substr(taken);
    if (!c.parser) {
      const auto skip = leading_empty_line(c, rest);
      if (!skip) break;
      taken += *skip;
      rest.remove_prefix(*skip);
      if (rest.empty()) break;
      start_parsing(c.parser, c.incoming);
    }
    request_parser& p = *c.parser;
    const bool header_was_done = p.is_header_done();
    // The line checks see every byte before the parser takes it.
    const bool chunked_body = header_was_done && p.chunked();
    if ((!header_was_done || chunked_body) && !check_lines(c.incoming, rest, chunked_body)) {
      refuse(c, 400, now);
      break;
    }
    beast::error_code ec;
    const std::size_t used = p.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    taken += used;
    rest.remove_prefix(used);
    lines_taken(c.incoming, used);
    if (ec == beast::http::error::need_more) ec = {};
    if (ec) {
      refuse_for(c, ec, now);
      break;
    }
    if (!header_was_done) {
      // The parser takes a head line by line; the limit is on all of it together.
      c.incoming.head_bytes += used;
      if (c.incoming.head_bytes + (p.is_header_done() ? 0 : rest.size()) > max_head_bytes) {
        refuse(c, 431, now);
        break;
      }
      if (p.is_header_done()) {
        head_taken(c.incoming);
        if (c.incoming.expect_continue && c.incoming.version >= 11 &&
            (p.chunked() || p.content_length().value_or(0) > 0)) {
          append_continue(c.output);
        }
      }
    }
    // An answered request's parser is gone: nothing after answer_request may touch `p`. A
    // chunked body that came with its head is checked at the top of the next turn.
    if (p.is_done()) {
      answer_request(c, now);
    } else if (used == 0 || rest.empty()) {
      break;
    }
  }
  return taken;
}

}  // namespace

connection_state make_connection(const router& routes) {
  connection_state c;
  c.routes = &routes;
  return c;
}

void feed(connection_state& c, std::string_view bytes, std::time_t now) {
  if (c.close) return;
  if (c.input.empty()) {
    // The usual case: whole requests, answered straight from the bytes as they came.
    const std::size_t taken = answer_complete_requests(c, bytes, now);
    if (!c.close) c.input.assign(bytes.substr(taken));
  } else {
    c.input.append(bytes);
    c.input.erase(0, answer_complete_requests(c, c.input, now));
  }
  if (c.close) c.input.clear();
  if (c.input.empty()) std::string().swap(c.input);
  if (!c.parser) {
    c.waiting = waiting_for::next_request;
  } else {
    c.waiting = c.parser->is_header_done() ? waiting_for::body : waiting_for::head;
  }
}

void time_out(connection_state& c, std::time_t now) {
  if (!c.close && c.waiting == waiting_for::body && c.output.empty()) {
    return refuse(c, 408, now);
  }
  c.close = true;
}

bool shed(connection_state& c, std::time_t now) {
  const bool answers = !c.close && c.output.empty();
  if (answers) refuse(c, 503, now);
  c.close = true;
  c.abrupt = true;
  release(c);
  return answers;
}

void release(connection_state& c) {
  c.parser.reset();
  std::string().swap(c.input);
  std::string().swap(c.incoming.body);
  std::string().swap(c.res.body);
}

std::size_t held_bytes(const connection_state& c) {
  // A body of known length is reserved whole; a large one takes memory only as far as its
  // bytes have arrived, in whole pages.
  const std::string& body = c.incoming.body;
  return c.input.capacity() + c.output.capacity() + c.res.body.capacity() +
         process::resident_bytes(body.capacity(), body.size());
}

void output_sent(connection_state& c) {
  c.output.clear();
  if (c.output.capacity() > kept_output_bytes) std::string().swap(c.output);
  if (!c.parser && c.incoming.body.capacity() > kept_body_bytes) {
    std::string().swap(c.incoming.body);
  }
}

}  // namespace platform::http
