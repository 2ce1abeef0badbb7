/*
 * Checks ParseHttpUrl, and ParseHostPort through it, with tables of URLs. One test compares the
 * parsed fields of accepted URLs; the other expects each refused URL to fail for its own reason.
 * Each failure message carries the URL, which identifies the table row.
 */
#include "pkg/http/http1_url.h"

#include <gtest/gtest.h>

namespace vellomir::http {
namespace {

TEST(ParseHttpUrlTest, SplitsWhatTheRequestNeeds) {
  // The rows cover ports that are absent, empty, equal to the default or different from it. Only a
  // different one shows up in the authority: ":6443" stays, while ":80" on http and a bare ":"
  // vanish.
  const struct {
    const char* url;
    bool https;
    const char* host;
    uint16_t port;
    bool host_is_ip;
    const char* authority;
    const char* target;
  } cases[] = {
      {"http://example.com/a/b?x=1&y=%20", false, "example.com", 80, false, "example.com",
       "/a/b?x=1&y=%20"},
      {"HTTPS://Example.com", true, "Example.com", 443, false, "Example.com", "/"},
      {"https://10.0.0.1:6443?watch=1", true, "10.0.0.1", 6443, true, "10.0.0.1:6443", "/?watch=1"},
      {"http://example.com:80/", false, "example.com", 80, false, "example.com", "/"},
      {"http://[fd00::1]:8080/x#fragment", false, "fd00::1", 8080, true, "[fd00::1]:8080", "/x"},
      {"http://[::1]/", false, "::1", 80, true, "[::1]", "/"},
      {"http://169.254.170.2:/v2", false, "169.254.170.2", 80, true, "169.254.170.2", "/v2"},
  };
  for (const auto& c : cases) {
    auto url = ParseHttpUrl(c.url);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error();
    EXPECT_EQ(url->https, c.https) << c.url;
    EXPECT_EQ(url->origin.host, c.host) << c.url;
    EXPECT_EQ(url->origin.port, c.port) << c.url;
    EXPECT_EQ(url->origin.host_is_ip, c.host_is_ip) << c.url;
    EXPECT_EQ(url->authority, c.authority) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
  // The userinfo must be split off before the host is parsed, or the colon in "user:pw" would be
  // taken for the start of a port.
  auto with_user = ParseHttpUrl("http://user:pw@example.com/");
  ASSERT_TRUE(with_user.has_value());
  EXPECT_EQ(with_user->userinfo, "user:pw");
  EXPECT_EQ(with_user->origin.host, "example.com");
}

TEST(ParseHttpUrlTest, RefusesWhatCannotBeSent) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"ftp://example.com/", "unsupported URL scheme \"ftp\""},
      {"example.com/path", "not an absolute URL"},
      {"http:///path", "missing host"},
      {"http://exa mple.com/", "space or a control character"},
      {"http://example.com/a\r\nX-Injected: 1", "space or a control character"},
      {"http://example.com/\x7f", "space or a control character"},
      {"http://exa%6dple.com/", "invalid character in host"},
      {"http://example.com:0/", "invalid port"},
      {"http://example.com:65536/", "invalid port"},
      {"http://example.com:8x/", "invalid port"},
      {"http://[fd00::1/", "unterminated IPv6 address"},
      {"http://[example.com]/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid text after the IPv6 host"},
  };
  for (const auto& c : cases) {
    auto url = ParseHttpUrl(c.url);
    ASSERT_FALSE(url.has_value()) << c.url;
    // The expected text is a fragment of the message, so wording around it may change without
    // breaking the row.
    EXPECT_NE(url.error().message().find(c.error), std::string::npos)
        << c.url << ": " << url.error();
  }
}

}  // namespace
}  // namespace vellomir::http
