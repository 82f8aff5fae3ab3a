// GCC's sanitizer builds report a false "maybe uninitialized" inside Beast's parser
// (boost::optional in basic_parser::do_field), instantiated in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "platform/http/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/response_writer.h"
#include "platform/http/server_texts.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;

// Buffers that grew past these sizes for one large request are given back between requests.
constexpr std::size_t kept_input_bytes = 16 << 10;
constexpr std::size_t kept_output_bytes = 64 << 10;
constexpr std::size_t kept_body_bytes = 64 << 10;

// Answers with a text of the server's own and closes: the rest of the input cannot be trusted
// to be framed correctly.
void refuse(connection_state& c, unsigned status, std::time_t now) {
  append_response(c.output, status, server_text(status), true, connection_header::close, now);
  c.close = true;
  // Ends the request in progress, which also lets sent() free a large body buffer.
  c.parser.reset();
}

// Limits get their own status; any other parser error is answered with 400.
void refuse_for(connection_state& c, const beast::error_code& ec, std::time_t now) {
  if (ec == beast::http::error::body_limit) return refuse(c, 413, now);
  if (ec == beast::http::error::header_limit) return refuse(c, 431, now);
  refuse(c, 400, now);
}

void answer(connection_state& c, std::time_t now) {
  incoming_request& in = c.incoming;
  if (!target_path(in.target, in.path)) return refuse(c, 400, now);
  // Must be read before the reset, as it is the parser's own state. Method, target and body live
  // in c.incoming and outlast the parser.
  bool keep_alive = c.parser->keep_alive();
  c.parser.reset();

  // The response object is reused, so what the previous request left in it is put back first;
  // clear() keeps the body's memory.
  c.res.status = 200;
  c.res.body.clear();
  dispatch(*c.routes, c.res, request{in.method, in.path, in.body});

  // HTTP/1.1 connections persist by default and need no header, whereas an older client must be
  // told that its connection stays open.
  connection_header connection = connection_header::none;
  if (!keep_alive) {
    connection = connection_header::close;
    c.close = true;
  } else if (in.version < 11) {
    connection = connection_header::keep_alive;
  }
  append_response(c.output, c.res.status, c.res.body, in.method != "HEAD", connection, now);
  ++c.requests_answered;
}

}  // namespace

connection_state make_connection(const router& routes) {
  connection_state c;
  c.routes = &routes;
  return c;
}

void process(connection_state& c, std::time_t now) {
  while (!c.close) {
    // A parser exists only while a request is under way, so no parser and no input means the
    // connection is idle.
    if (!c.parser) {
      if (c.input.size() == 0) break;
      start_parsing(c.parser, c.incoming);
    }
    request_parser& p = *c.parser;
    // Taken before put(), which may complete the head. Comparing before and after finds the one
    // pass where that happens, so "100 Continue" is sent once per request.
    bool header_was_done = p.is_header_done();
    if (!header_was_done) {
      // The raw bytes are checked before the parser takes them, since they are consumed
      // afterwards.
      const auto* data = static_cast<const char*>(c.input.data().data());
      if (has_obs_fold({data, c.input.size()}, c.incoming.head_bytes > 0))
        return refuse(c, 400, now);
    }
    beast::error_code ec;
    std::size_t used = p.put(c.input.data(), ec);
    c.input.consume(used);
    // Needing more bytes is normal here: what the parser did not take stays in the input for the
    // next feed().
    if (ec == beast::http::error::need_more) ec = {};
    if (ec) return refuse_for(c, ec, now);
    if (!header_was_done) {
      // The parser takes a head line by line; the limit is on all of it together.
      c.incoming.head_bytes += used;
      // While the head is unfinished, untaken bytes count as well: 60000 taken and 6000 waiting
      // exceed 65536. Once it is done, what remains is body or a later request.
      if (c.incoming.head_bytes + (p.is_header_done() ? 0 : c.input.size()) > max_head_bytes)
        return refuse(c, 431, now);
    }
    if (!header_was_done && p.is_header_done()) {
      if (c.incoming.expect_continue && c.incoming.version >= 11 &&
          (p.chunked() || p.content_length().value_or(0) > 0)) {
        append_continue(c.output);
      }
    }
    if (p.is_done()) {
      answer(c, now);
      // Goes round for a request already waiting in the input; if answer() set close, the loop
      // ends instead.
      continue;
    }
    // Without progress, another pass would see the same bytes and loop forever.
    if (used == 0 || c.input.size() == 0) break;
  }
  if (!c.parser) {
    c.waiting = waiting_for::next_request;
  } else {
    c.waiting = c.parser->is_header_done() ? waiting_for::body : waiting_for::head;
  }
}

void feed(connection_state& c, std::string_view bytes, std::time_t now) {
  auto space = c.input.prepare(bytes.size());
  c.input.commit(boost::asio::buffer_copy(space, boost::asio::buffer(bytes.data(), bytes.size())));
  process(c, now);
}

void time_out(connection_state& c, std::time_t now) {
  if (!c.close && c.waiting == waiting_for::body && c.output.empty()) {
    return refuse(c, 408, now);
  }
  c.close = true;
}

void sent(connection_state& c) {
  c.output.clear();
  // clear() keeps the capacity; swapping with a new string is what frees the memory.
  if (c.output.capacity() > kept_output_bytes) std::string().swap(c.output);
  if (c.input.size() == 0 && c.input.capacity() > kept_input_bytes) c.input.shrink_to_fit();
  // While a parser exists, the body may still be filling and must be left alone.
  if (!c.parser && c.incoming.body.capacity() > kept_body_bytes) {
    std::string().swap(c.incoming.body);
  }
}

}  // namespace platform::http
