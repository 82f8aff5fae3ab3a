// Taking plain-http addresses apart, and resolving the references redirects point to.
#include "platform/http/client/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::http {
namespace {

TEST(url, takes_an_address_apart) {
  struct {
    std::string_view text, host, host_port, port, target;
  } cases[] = {
      {"http://localhost:5167/vandrelle/external_key", "localhost", "localhost:5167", "5167",
       "/vandrelle/external_key"},
      {"HTTP://example.org", "example.org", "example.org", "80", "/"},
      {"http://example.org?x=1#frag", "example.org", "example.org", "80", "/?x=1"},
      {"http://[::1]:8080/a?b", "::1", "[::1]:8080", "8080", "/a?b"},
      {"http://[::1]/", "::1", "[::1]", "80", "/"},
      {"http://h:65535", "h", "h:65535", "65535", "/"},
      {"http://h:/", "h", "h:", "80", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [got, error] = parse_url(c.text);
    ASSERT_FALSE(error) << error->text;
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.host_port, c.host_port);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.target, c.target);
  }
}

TEST(url, refuses_what_it_cannot_fetch) {
  struct {
    std::string_view text, error;
  } cases[] = {
      {"https://example.org/", "unsupported protocol scheme \"https\""},
      {"example.org/", "unsupported protocol scheme \"\""},
      {"http:example.org", "http: no Host in request URL"},
      {"http://:80/", "http: no Host in request URL"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\""},
      {"http://h:8o/", "invalid port \":8o\" after host"},
      {"http://h:65536/", "invalid port \":65536\" after host"},
      {"http://h:99999999999999999999/", "invalid port \":99999999999999999999\" after host"},
      // A bracketed host's port is all after "]:", colons included: a colon is no digit.
      {"http://[::1]:1:/", "invalid port \":1:\" after host"},
      {"http://user@h/", "user information in the address is not supported"},
      // A scheme may hold digits, '+', '-' and '.' after its first letter, and only there.
      {"h2c+tls-1.0://h/", "unsupported protocol scheme \"h2c+tls-1.0\""},
      {"2http://h/", "unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [got, error] = parse_url(c.text);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, c.error);
  }
}

// The examples of RFC 3986, section 5.4, normal and abnormal.
TEST(url, resolves_references_against_the_address_they_came_from) {
  // The base's last segment is "d;p", so relative paths start from /b/c/: "../g" drops c and gives
  // /b/g, and further ".." stop at the root. Dot segments in a query or fragment stay as they are,
  // and "http:g" counts as absolute although its scheme is the base's.
  constexpr std::string_view base = "http://a/b/c/d;p?q";
  struct {
    std::string_view reference, resolved;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolve_reference(base, c.reference), c.resolved);
  }
  // A base without a path: a relative reference lands below the root.
  EXPECT_EQ(resolve_reference("http://a", "g"), "http://a/g");
}

// Dot segments that only a path without a leading slash has, bases without an authority or a
// scheme, and schemes with digits and punctuation.
TEST(url, resolves_references_of_every_shape) {
  struct {
    std::string_view base, reference, resolved;
  } cases[] = {
      {"http://a/b", "g:../h", "g:h"},
      {"http://a/b", "g:./h", "g:h"},
      {"http://a/b", "g:.", "g:"},
      {"http://a/b", "g:..", "g:"},
      {"http://a/b", "g:x/../y", "g:/y"},
      {"http://a/b", "svn+ssh.2-x://h/./p", "svn+ssh.2-x://h/p"},
      {"http://a/b", "1g:h", "http://a/1g:h"},
      {"mailto:a/b", "c", "mailto:a/c"},
      {"/a/b?q", "c", "/a/c"},
      {"a/b", "../c", "/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.reference));
    EXPECT_EQ(resolve_reference(c.base, c.reference), c.resolved);
  }
}

}  // namespace
}  // namespace platform::http
