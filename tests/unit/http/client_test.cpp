// The client against a scripted key-service-like server on loopback.
#include "platform/http/client/client.h"

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "support/loopback.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Answers each connection with the raw bytes a script gives for its request path, then closes.
class scripted_server {
 public:
  using script = std::function<std::string(const std::string& path)>;

  explicit scripted_server(script answer) : answer_(std::move(answer)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, so servers never compete for a fixed one. The
    // number exists only after the bind, which is why it is read back below.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Must come before the thread starts: run() returns as soon as the io_context has no work, and
    // this pending accept is its first.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Stopping makes run() return although an accept is still pending; a handler already running
  // finishes first. The join has to happen here, before the members the thread uses are destroyed.
  ~scripted_server() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy taken under the lock, as the server thread may be appending. A request is
  // recorded before its answer is written, so once get has returned an answer, its request is in
  // the list.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time: the handler reads and writes blockingly and asks for the next
  // accept only at its end. Later clients wait in the listen backlog meanwhile. A failed accept
  // ends the chain.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::string head;
      asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      // Skips the four characters of "GET " and takes what precedes the next space: in "GET /k
      // HTTP/1.1" that space is at 6, so two characters, "/k", are taken.
      std::string path = head.substr(4, head.find(' ', 4) - 4);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      // The script runs on the server's thread, so whatever it captures by reference must outlive
      // the server.
      asio::write(socket, asio::buffer(answer_(path)), ec);
      // Ends the stream after the last byte written. A body framed by the close of the connection
      // needs this end, and a body cut short is noticed by it.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      accept();
    });
  }

  script answer_;
  asio::io_context io_;
  // Declared after io_, which it is built on, and so destroyed before it.
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The fetched body as text, for comparing with the expected one.
std::string text(const process::secret_bytes& body) { return {body.begin(), body.end()}; }

// The length is counted from the view, not up to a NUL, so binary bodies are framed correctly too.
std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(client, fetches_a_body_and_sends_only_host) {
  scripted_server server([](const std::string&) { return ok("the key\n"); });
  auto [got, error] = get(server.url("/vandrelle/external_key"));
  ASSERT_FALSE(error) << error->text;
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(text(got.body), "the key\n");
  ASSERT_EQ(server.requests().size(), 1u);
  // Compared whole, so any header beyond Host, such as User-Agent or Accept, would fail here. Host
  // carries the port because it is not the default one.
  EXPECT_EQ(server.requests()[0], "GET /vandrelle/external_key HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(server.port()) + "\r\n\r\n");
}

TEST(client, reads_every_framing_of_a_body) {
  // 3 MiB, three times what this library's server accepts as a request body: that limit does not
  // apply to what the client fetches.
  const std::string big(3 << 20, 'k');
  struct {
    std::string name;
    std::string answer;
    unsigned status;
    std::string body;
  } cases[] = {
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\n\r\n",
       200, "abcdefg"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nread to the end", 200, "read to the end"},
      {"binary", ok(std::string("\0\xff\r\n", 4)), 200, std::string("\0\xff\r\n", 4)},
      {"large", ok(big), 200, big},
      {"other status", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "nope"},
      {"redirect without location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_server server([&](const std::string&) { return c.answer; });
    auto [got, error] = get(server.url("/k"));
    ASSERT_FALSE(error) << error->text;
    // A status such as 404 is no error to get: it comes back with its body, and so does a 302 that
    // names no Location.
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(text(got.body), c.body);
  }
}

TEST(client, a_body_cut_short_is_a_failure) {
  // Each answer promises more than it sends: 3 of 10 bytes, and 2 of a 5-byte chunk.
  for (std::string answer : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    SCOPED_TRACE(answer);
    scripted_server server([&](const std::string&) { return answer; });
    auto [got, error] = get(server.url("/k"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "Get \"" + server.url("/k") + "\": unexpected EOF");
  }
  // A connection closed before any byte of an answer is told apart from one closed midway: plain
  // "EOF" against "unexpected EOF".
  scripted_server silent([](const std::string&) { return std::string(); });
  auto [got, error] = get(silent.url("/k"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Get \"" + silent.url("/k") + "\": EOF");
}

// "/r/N" redirects N times before answering, alternating statuses and absolute, root-relative
// and path-relative Locations.
std::string redirecting(const scripted_server& server, const std::string& path) {
  // The number after the last slash is the count of redirects still to come, so "/r/10" gives 10.
  int left = std::stoi(path.substr(path.rfind('/') + 1));
  if (left == 0) return ok("arrived");
  static const char* statuses[] = {"301 Moved Permanently", "302 Found", "303 See Other",
                                   "307 Temporary Redirect", "308 Permanent Redirect"};
  std::string next = std::to_string(left - 1);
  // From "/r/9" the target is the absolute address of "/r/8"; from "/r/8" it is just "7", which
  // the client must resolve against the current path to "/r/7"; from "/r/7" it is "/r/6".
  std::string location = left % 3 == 0   ? server.url("/r/" + next)
                         : left % 3 == 1 ? "/r/" + next
                                         : next;
  return "HTTP/1.1 " + std::string(statuses[left % 5]) + "\r\nLocation: " + location +
         "\r\nContent-Length: 5\r\n\r\nmoved";
}

TEST(client, follows_ten_redirects_and_stops_at_the_eleventh) {
  // The script needs the server's own address, which is known only once the server is built. The
  // pointer is filled before the first get, and the script does not run until a request arrives.
  scripted_server* self = nullptr;
  scripted_server server([&](const std::string& path) { return redirecting(*self, path); });
  self = &server;

  auto [got, error] = get(server.url("/r/10"));
  ASSERT_FALSE(error) << error->text;
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(text(got.body), "arrived");
  // The first request and ten redirected ones. Checked before the next get, as the list keeps
  // growing over the server's life.
  EXPECT_EQ(server.requests().size(), 11u);

  auto [none, too_many] = get(server.url("/r/11"));
  ASSERT_TRUE(too_many);
  // The eleventh redirect leads from "/r/1" to "/r/0", and the failure names that target, which is
  // not fetched, rather than the address first asked for.
  EXPECT_EQ(too_many->text, "Get \"" + server.url("/r/0") + "\": stopped after 10 redirects");
}

TEST(client, redirect_to_another_scheme_is_a_failure) {
  scripted_server server([](const std::string&) {
    return std::string(
        "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/secure\r\nContent-Length: 0\r\n\r\n");
  });
  auto [got, error] = get(server.url("/k"));
  ASSERT_TRUE(error);
  // The failure names the address redirected to, not the one passed to get.
  EXPECT_EQ(error->text, "Get \"https://127.0.0.1/secure\": unsupported protocol scheme \"https\"");
}

TEST(client, connection_refused_names_address_and_cause) {
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Outlives the acceptor, which closes at the end of this block, so that nothing listens on the
    // port when the client dials it.
    port = probe.local_endpoint().port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/vandrelle/external_key";
  auto [got, error] = get(url);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                             ": connect: connection refused");
}

TEST(client, an_ipv6_address_is_named_in_brackets) {
  unsigned short port;
  {
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v6(), ec);
    // Opened and bound step by step with an error code, as the one-step constructor would throw on
    // a host without IPv6 and the test could not be skipped.
    if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
    port = probe.local_endpoint().port();
  }
  const std::string url = "http://[::1]:" + std::to_string(port) + "/k";
  auto [got, error] = get(url);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Get \"" + url + "\": dial tcp [::1]:" + std::to_string(port) +
                             ": connect: connection refused");
}

TEST(client, a_name_that_does_not_resolve_is_a_failure) {
  // .invalid never resolves; where no resolver can be reached the cause differs, not the form.
  const std::string url = "http://vt-no-such-host.invalid/k";
  auto [got, error] = get(url);
  ASSERT_TRUE(error);
  // No address follows "dial tcp" here, since the lookup gave none; the name looked up stands in
  // its place.
  const std::string prefix = "Get \"" + url + "\": dial tcp: lookup vt-no-such-host.invalid: ";
  // Fatal, because the cause is cut off behind this prefix next, and a text shorter than the
  // prefix would make substr throw.
  ASSERT_EQ(error->text.substr(0, prefix.size()), prefix) << error->text;
  const std::string cause = error->text.substr(prefix.size());
  ASSERT_FALSE(cause.empty());
  EXPECT_TRUE(cause[0] < 'A' || cause[0] > 'Z') << "the cause starts lower-case: " << cause;
}

TEST(client, an_answer_that_is_not_http_is_a_failure) {
  scripted_server server([](const std::string&) { return std::string("SSH-2.0-x\r\n\r\n"); });
  auto [got, error] = get(server.url("/k"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Get \"" + server.url("/k") + "\": malformed HTTP response: bad version");
}

TEST(client, a_connection_reset_before_the_answer_is_a_failure) {
  // Reads the request, then resets the connection (a zero linger makes the close a reset).
  asio::io_context io;
  // Listens from here on, so the client can connect even before the thread reaches its accept. The
  // scripted server would not do: it ends its connections in order, without a reset.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/k";
  std::thread resetter([&] {
    boost::system::error_code ec;
    tcp::socket socket = acceptor.accept(ec);
    if (ec) return;
    std::string head;
    // Taking in the whole request first lets the client finish sending, so the reset meets it
    // while it reads, as the expected "read tcp" says.
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  });
  auto [got, error] = get(url);
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable terminates the program.
  resetter.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Get \"" + url + "\": read tcp: connection reset by peer");
}

TEST(client, localhost_reaches_a_loopback_server) {
  scripted_server server([](const std::string&) { return ok("k"); });
  auto [got, error] = get("http://localhost:" + std::to_string(server.port()) + "/k");
  ASSERT_FALSE(error) << error->text;
  EXPECT_EQ(text(got.body), "k");
}

TEST(client, malformed_addresses_are_failures) {
  struct {
    std::string_view url;
    std::string_view text;
  } cases[] = {
      {"ftp://127.0.0.1/k", "Get \"ftp://127.0.0.1/k\": unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:5167/k", "Get \"127.0.0.1:5167/k\": unsupported protocol scheme \"\""},
      {"http:///k", "Get \"http:///k\": http: no Host in request URL"},
      {"http://127.0.0.1:port/k",
       "Get \"http://127.0.0.1:port/k\": invalid port \":port\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [got, error] = get(c.url);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, c.text);
  }
}

}  // namespace
}  // namespace platform::http
