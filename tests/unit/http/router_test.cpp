/*
 * Checks routing without sockets: requests are built by hand and passed to `dispatch`, and the
 * status and body left in the response show which handler ran, if any. Separate cases give
 * `target_path` raw request targets and check the decoded path or the refusal. The two steps are
 * tested apart, so the paths given to `dispatch` here are matched as they stand, with no query
 * removed or escape decoded.
 */
#include "platform/http/protocol/router.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

void answer_ok(response& res, const request&) { res.body = "OK"; }
// Repeats what it was given, so a test can tell it from `answer_ok` and see that method, path and
// body arrived unchanged. Both spaces are written even when the body is empty, hence "GET /healthz
// " below.
void answer_echo(response& res, const request& req) {
  res.status = 201;
  res.body.append(req.method).append(" ").append(req.path).append(" ").append(req.body);
}

// Returns a new router by value, so a test that replaces a handler affects no other test.
router test_routes() {
  router r;
  add_route(r, "/healthz", answer_ok);
  add_route(r, "/echo", answer_echo);
  return r;
}

TEST(router, exact_path_matches_whatever_the_method) {
  router r = test_routes();
  for (std::string_view method : {"GET", "POST", "PUT", "DELETE", "HEAD", "BREW"}) {
    SCOPED_TRACE(method);
    response res;
    dispatch(r, res, request{method, "/healthz", ""});
    // `answer_ok` sets no status, so 200 is what a response has unless its handler changes it.
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "OK");
  }
  response res;
  dispatch(r, res, request{"POST", "/echo", "data"});
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(res.body, "POST /echo data");
}

TEST(router, any_other_path_is_404_with_its_text) {
  router r = test_routes();
  for (std::string_view path :
       {"/", "", "/healthz/", "/Healthz", "/HEALTHZ", "/healthz2", "/health", "//healthz",
        "/./healthz", "/x/../healthz", "/healthz?x=1", "/echo/"}) {
    SCOPED_TRACE(path);
    response res;
    dispatch(r, res, request{"GET", path, ""});
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.body, "404 page not found\n");
  }
}

TEST(router, registering_a_path_again_replaces_its_handler) {
  router r = test_routes();
  add_route(r, "/healthz", answer_echo);
  // Still two routes: the second registration takes over the existing entry instead of adding a
  // third.
  ASSERT_EQ(r.routes.size(), 2u);
  response res;
  dispatch(r, res, request{"GET", "/healthz", ""});
  EXPECT_EQ(res.body, "GET /healthz ");
}

// Only the path is decoded, so the bad escape `%zz` in a query does no harm, while "%2F" becomes
// an ordinary slash and "+" stays a plus.
TEST(target_path, splits_off_the_query_and_decodes_escapes) {
  struct {
    std::string_view target;
    std::string_view path;
  } cases[] = {
      {"/healthz", "/healthz"},
      {"/healthz?", "/healthz"},
      {"/healthz?x=1&y=%zz", "/healthz"},
      {"/%68ealthz", "/healthz"},
      {"/%68%65%61%6C%74%68%7a", "/healthz"},
      {"/a%20b", "/a b"},
      {"/a%2Fb", "/a/b"},
      {"/%09", "/\t"},
      {"/a%20", "/a "},
      {"/a+b", "/a+b"},
      {"/", "/"},
      {"http://example.test/healthz?x", "/healthz"},
      {"HTTP://example.test:8080/healthz", "/healthz"},
      {"http://example.test", "/"},
      {"http://example.test?x=1", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Filled beforehand to show that the result replaces the string's old content rather than
    // being appended to it.
    std::string path = "left over";
    ASSERT_TRUE(target_path(c.target, path));
    EXPECT_EQ(path, c.path);
  }
}

TEST(target_path, refuses_malformed_targets) {
  for (std::string_view target : {"", "*", "healthz", "/%", "/%4", "/%zz", "/%4g", "/a%", "/a%2"}) {
    SCOPED_TRACE(target);
    std::string path;
    EXPECT_FALSE(target_path(target, path));
  }
  // An escape cut short by the end of the target, where the bytes after it would complete it.
  const std::string_view longer = "/a%2F";
  // The views are "/a%" and "/a%2", with "2F" and "F" still in memory just past their ends.
  for (std::size_t size : {3, 4}) {
    SCOPED_TRACE(size);
    std::string path;
    EXPECT_FALSE(target_path(longer.substr(0, size), path));
  }
}

TEST(router, a_path_registered_with_no_handler_is_404) {
  router r = test_routes();
  // The null handler replaces `answer_ok`, so `dispatch` finds the path but has nothing to call,
  // and must answer as for an unknown path.
  add_route(r, "/healthz", nullptr);
  response res;
  dispatch(r, res, request{"GET", "/healthz", ""});
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, "404 page not found\n");
}

}  // namespace
}  // namespace platform::http
