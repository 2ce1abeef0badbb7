/*
 * Turns URL text into the connection address, Host value and request target of one request.
 * ParseHttpUrl refuses bytes that would break the request line, then cuts the text by scheme,
 * fragment, path and userinfo, and hands the remaining authority to ParseHostPort. Host and port
 * checks therefore live in one place, and their errors pass through unchanged. Nothing is
 * percent-decoded or resolved here.
 */
#include "pkg/http/http1_url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "pkg/util/strings.h"

namespace vellomir::http {
namespace {

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Only tests the syntax: the converted bytes are dropped, and 16 of them are enough for either
// address family.
bool ParsesAs(int family, const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(family, text.c_str(), buf) == 1;
}

}  // namespace

std::string HostPort::ToString() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

util::Result<HostPort> ParseHostPort(std::string_view authority, uint16_t default_port) {
  HostPort out;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return util::Failf("unterminated IPv6 address in the host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':'))
      return util::Failf("invalid text after the IPv6 host");
    // "[::1]:" leaves an empty port text, which takes the default port just as "[::1]" does.
    port_text = rest.empty() ? rest : rest.substr(1);
    if (!ParsesAs(AF_INET6, out.host)) return util::Failf("invalid IPv6 address in the host");
    out.host_is_ip = true;
  } else {
    // Cutting at the first colon means an IPv6 address needs brackets: "fd00::1" becomes host
    // "fd00" with port text ":1", which fails as a port.
    const size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (out.host.empty()) return util::Failf("missing host");
    if (!std::ranges::all_of(out.host, IsHostNameChar))
      return util::Failf("invalid character in host");
    out.host_is_ip = ParsesAs(AF_INET, out.host);
  }
  if (port_text.empty()) {
    out.port = default_port;
    return out;
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so "8x" is caught by the end check; 65536 fits in
  // unsigned and is caught by the range check before the narrowing cast.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return util::Failf("invalid port");
  }
  out.port = static_cast<uint16_t>(port);
  return out;
}

util::Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  // Everything but the fragment goes onto the request line, where these would end it.
  if (std::ranges::any_of(url, [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return util::Failf("URL holds a space or a control character");
  }
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return util::Failf("not an absolute URL");
  const std::string scheme = util::AsciiLower(url.substr(0, colon));
  HttpUrl out;
  if (scheme == "https") {
    out.https = true;
  } else if (scheme != "http") {
    return util::Failf("unsupported URL scheme {:?}", scheme);
  }
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  const size_t path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  // substr throws when its start is npos, so a URL without a path or query is handled apart.
  std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  // The last "@" ends the userinfo, so "a@b@host" gives "a@b" and "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  const uint16_t default_port = out.https ? 443 : 80;
  auto origin = ParseHostPort(authority, default_port);
  if (!origin) return util::Fail(origin.error());
  out.origin = std::move(*origin);
  // Only a bracketed IPv6 host can still hold a colon after ParseHostPort.
  const bool v6 = out.origin.host.find(':') != std::string::npos;
  out.authority = v6 ? "[" + out.origin.host + "]" : out.origin.host;
  if (out.origin.port != default_port) out.authority += fmt::format(":{}", out.origin.port);
  // A query straight after the host gains the missing slash: "?watch=1" becomes "/?watch=1".
  out.target = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return out;
}

}  // namespace vellomir::http
