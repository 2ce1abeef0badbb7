#include "pkg/http/http1_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vellomir::http {
namespace {

HostPort Host(const char* host, uint16_t port = 443) {
  auto parsed = ParseHostPort(host, port);
  EXPECT_TRUE(parsed.has_value()) << host;
  return parsed.value_or(HostPort{});
}

TEST(NoProxyMatchesTest, Cases) {
  const struct {
    const char* list;
    const char* host;  // as a URL gives it (IPv6 in brackets)
    uint16_t port;
    bool exempt;
  } cases[] = {
      {"*", "anything.example", 443, true},
      {" * ", "10.0.0.1", 80, true},
      {"", "example.com", 443, false},
      // Names: the host itself and every name below it, at a dot.
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "a.b.example.com", 443, true},
      {"*.example.com", "a.example.com", 443, true},
      {"EXAMPLE.Com", "Api.example.COM", 443, true},
      {"example.com", "example.com.", 443, true},
      {"example.com.", "example.com", 443, true},
      {"svc", "kubernetes.default.svc", 443, true},
      // Lists: commas, blanks, empty entries.
      {"a.example, b.example", "b.example", 443, true},
      {"a.example b.example", "b.example", 443, true},
      {"a.example,,\tb.example", "b.example", 443, true},
      {"a.example,b.example", "c.example", 443, false},
      // Addresses and ranges; names never match an address, nor address text as a suffix.
      {"169.254.169.254", "169.254.169.254", 80, true},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.128/25", "192.168.1.200", 443, true},
      {"192.168.1.128/25", "192.168.1.100", 443, false},
      {"0.0.0.0/0", "8.8.8.8", 443, true},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"0.1", "10.0.0.1", 443, false},
      {"localhost", "127.0.0.1", 443, false},
      {"::1", "[::1]", 443, true},
      {"[::1]", "[::1]", 443, true},
      {"fd00::/8", "[fd12::1]", 443, true},
      {"fd00::/8", "[fe80::1]", 443, false},
      {"10.0.0.0/8", "[::ffff:10.0.0.1]", 443, false},
      // A port limits the entry to that port.
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"10.0.0.1:80", "10.0.0.1", 80, true},
      {"[::1]:8080", "[::1]", 8080, true},
      {"[::1]:8080", "[::1]", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, Host(c.host, c.port)), c.exempt)
        << "no_proxy=\"" << c.list << "\", host " << c.host << ":" << c.port;
  }
}

// Runs ProxyForUrl for `url` with exactly `env` as the environment.
util::Result<std::optional<HttpProxy>> ProxyFor(const char* url,
                                                const std::map<std::string, std::string>& env) {
  auto parsed = ParseHttpUrl(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  return ProxyForUrl(*parsed, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyForUrlTest, ChoosesTheVariableOfTheScheme) {
  const struct {
    const char* name;
    const char* url;
    std::map<std::string, std::string> env;
    const char* proxy;  // "host:port", or nullptr for a direct connection
  } cases[] = {
      {"nothing set", "http://example.com/", {}, nullptr},
      {"http_proxy", "http://example.com/", {{"http_proxy", "http://p1:3128"}}, "p1:3128"},
      {"HTTP_PROXY", "http://example.com/", {{"HTTP_PROXY", "p2:8080"}}, "p2:8080"},
      {"lower case first",
       "http://example.com/",
       {{"http_proxy", "http://p1:1"}, {"HTTP_PROXY", "http://p2:2"}},
       "p1:1"},
      {"empty counts as unset",
       "http://example.com/",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://p2:2"}},
       "p2:2"},
      {"http_proxy is not for https",
       "https://example.com/",
       {{"http_proxy", "http://p1:1"}},
       nullptr},
      {"https_proxy", "https://example.com/", {{"https_proxy", "http://p3:3"}}, "p3:3"},
      {"HTTPS_PROXY", "https://example.com/", {{"HTTPS_PROXY", "http://p4:4"}}, "p4:4"},
      {"all_proxy last",
       "https://example.com/",
       {{"all_proxy", "http://p5:5"}, {"HTTPS_PROXY", "http://p4:4"}},
       "p4:4"},
      {"ALL_PROXY", "http://example.com/", {{"ALL_PROXY", "http://p6:6"}}, "p6:6"},
      {"default port",
       "http://example.com/",
       {{"http_proxy", "http://proxy.local"}},
       "proxy.local:1080"},
      {"path ignored", "http://example.com/", {{"http_proxy", "http://p7:7/some/path"}}, "p7:7"},
      {"no_proxy",
       "http://api.example.com/",
       {{"http_proxy", "http://p1:1"}, {"no_proxy", "example.com"}},
       nullptr},
      {"NO_PROXY",
       "http://api.example.com/",
       {{"http_proxy", "http://p1:1"}, {"NO_PROXY", "example.com"}},
       nullptr},
      {"no_proxy before NO_PROXY",
       "http://api.example.com/",
       {{"http_proxy", "http://p1:1"}, {"no_proxy", "other.com"}, {"NO_PROXY", "example.com"}},
       "p1:1"},
      {"exempted even when the proxy is unusable",
       "http://10.0.0.1/",
       {{"http_proxy", "socks5://p1:1"}, {"no_proxy", "10.0.0.0/8"}},
       nullptr},
  };
  for (const auto& c : cases) {
    auto proxy = ProxyFor(c.url, c.env);
    ASSERT_TRUE(proxy.has_value()) << c.name << ": " << proxy.error();
    if (c.proxy == nullptr) {
      EXPECT_FALSE(proxy->has_value()) << c.name;
    } else {
      ASSERT_TRUE(proxy->has_value()) << c.name;
      EXPECT_EQ((*proxy)->address.ToString(), c.proxy) << c.name;
      EXPECT_EQ((*proxy)->authorization, "") << c.name;
    }
  }
}

// Verifies that credentials in the proxy URL are percent-decoded into Basic authorization.
TEST(ProxyForUrlTest, CredentialsBecomeBasicAuthorization) {
  auto proxy = ProxyFor("https://example.com/",
                        {{"https_proxy", "http://us%40er:p%3Ass%25word@proxy:3128"}});
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  ASSERT_TRUE(proxy->has_value());
  // base64("us@er:p:ss%word")
  EXPECT_EQ((*proxy)->authorization, "Basic dXNAZXI6cDpzcyV3b3Jk");
  EXPECT_EQ((*proxy)->address.ToString(), "proxy:3128");
}

// Verifies that unusable settings are errors that name the variable and the problem, and
// never repeat the setting (it may hold a password).
TEST(ProxyForUrlTest, UnusableSettingsAreErrors) {
  const struct {
    const char* setting;
    const char* error;
  } cases[] = {
      {"socks5://user:hunter2secret@proxy:1080", "proxy scheme \"socks5\" is not supported"},
      {"https://user:hunter2secret@proxy:443", "proxy scheme \"https\" is not supported"},
      {"http://user:hunter2secret@proxy:99999", "invalid proxy address: invalid port"},
      {"http://user:hunter2secret%zz@proxy:1", "invalid percent escape"},
      {"http://user:hunter2secret@", "invalid proxy address: missing host"},
  };
  for (const auto& c : cases) {
    auto proxy = ProxyFor("https://example.com/", {{"HTTPS_PROXY", c.setting}});
    ASSERT_FALSE(proxy.has_value()) << c.setting;
    const std::string& text = proxy.error().message();
    EXPECT_TRUE(text.starts_with("unusable proxy in HTTPS_PROXY: ")) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2secret"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vellomir::http
