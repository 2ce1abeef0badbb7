/*
 * Checks ParseUrl through two tables, one of texts it accepts and one of texts it refuses.
 * Accepted rows compare scheme, opaque, host and path; refused rows compare the whole error
 * message. The rows share no state, so their order does not matter.
 */
#include "pkg/util/url.h"

#include <gtest/gtest.h>

namespace vellomir::util {
namespace {

TEST(UrlTest, SplitsParts) {
  static const struct {
    std::string_view in;
    std::string_view scheme, opaque, host, path;
  } cases[] = {
      {"unix://tmp/csi.sock", "unix", "", "tmp", "/csi.sock"},
      {"unix:///csi/csi.sock", "unix", "", "", "/csi/csi.sock"},
      {"UNIX:///a.sock", "unix", "", "", "/a.sock"},
      {"tcp://127.0.0.1:10000", "tcp", "", "127.0.0.1:10000", ""},
      {"tcp://[::1]:80/x", "tcp", "", "[::1]:80", "/x"},
      {"tcp://[fe80::1%25en0]:80", "tcp", "", "[fe80::1%en0]:80", ""},
      {"unix://user:pw@host/p?q=1#frag", "unix", "", "host", "/p"},
      {"unix:/a%20b", "unix", "", "", "/a b"},
      {"unix:tmp/csi.sock", "unix", "tmp/csi.sock", "", ""},
      {"/tmp/csi.sock", "", "", "", "/tmp/csi.sock"},
      {"///tmp/x", "", "", "", "///tmp/x"},
      {"//host/x", "", "", "host", "/x"},
      {"1tcp/x", "", "", "", "1tcp/x"},
      {"", "", "", "", ""},
      {"*", "", "", "", "*"},
  };
  for (const auto& c : cases) {
    auto got = ParseUrl(c.in);
    // Ends the test at the first refused text, since the comparisons below need a parsed Url.
    ASSERT_TRUE(got) << c.in << ": " << got.error();
    EXPECT_EQ(got->scheme, c.scheme) << c.in;
    EXPECT_EQ(got->opaque, c.opaque) << c.in;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->path, c.path) << c.in;
  }
}

// "%41" fails in a host because its first hex digit, 4, is below 8: only non-ASCII bytes and "%25"
// may be escaped there.
TEST(UrlTest, RejectsLikeGo) {
  static const struct {
    std::string_view in;
    // Raw literal: its \n is a backslash and an n, as the quoted message shows the input's real
    // newline.
    std::string_view error;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"unix:///a\nb", R"(parse "unix:///a\nb": net/url: invalid control character in URL)"},
      {"1tcp:x", R"(parse "1tcp:x": first path segment in URL cannot contain colon)"},
      {"tcp://a b", R"(parse "tcp://a b": invalid character " " in host name)"},
      {"tcp://host:x1", R"(parse "tcp://host:x1": invalid port ":x1" after host)"},
      {"tcp://[::1", R"(parse "tcp://[::1": missing ']' in host)"},
      {"tcp://[::1]x", R"(parse "tcp://[::1]x": invalid port "x" after host)"},
      {"tcp://%41", R"(parse "tcp://%41": invalid URL escape "%41")"},
      {"unix:///a%zz", R"(parse "unix:///a%zz": invalid URL escape "%zz")"},
      {"unix:///a%2", R"(parse "unix:///a%2": invalid URL escape "%2")"},
      {"unix://a^b@h/x", R"(parse "unix://a^b@h/x": net/url: invalid userinfo)"},
      // A fragment error quotes the whole text; other errors quote it without the fragment.
      {"unix:///a#%zz", R"(parse "unix:///a#%zz": invalid URL escape "%zz")"},
      {"unix:///%zz#f", R"(parse "unix:///%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto got = ParseUrl(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vellomir::util
