#include "pkg/http/http1_proxy.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/util/strings.h"

namespace vellomir::http {
namespace {

constexpr uint16_t kDefaultProxyPort = 1080;

// An IP address as 16 bytes (IPv4 in the first four) with its family's bit count.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

std::optional<IpAddress> ParseIp(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.bits = 32;
  } else if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.bits = 128;
  } else {
    return std::nullopt;
  }
  return ip;
}

// Whether `host` lies in `entry`: one address, or a range "address/prefix-length".
bool IpEntryMatches(std::string_view entry, const IpAddress& host) {
  std::string_view address = entry;
  int prefix = -1;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    address = entry.substr(0, slash);
    std::string_view bits = entry.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0) {
      return false;
    }
  }
  auto range = ParseIp(address);
  if (!range || range->bits != host.bits) return false;
  if (prefix < 0) prefix = range->bits;
  if (prefix > range->bits) return false;
  const int whole = prefix / 8;
  if (std::memcmp(range->bytes.data(), host.bytes.data(), static_cast<size_t>(whole)) != 0) {
    return false;
  }
  if (prefix % 8 == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - prefix % 8));
  return (range->bytes[whole] & mask) == (host.bytes[whole] & mask);
}

// Splits "host:port", "[v6]:port" and "[v6]" into host and port text; a bare IPv6 address
// (more than one colon) has no port.
void SplitEntryPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  port = {};
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    host = entry.substr(1, close == std::string_view::npos ? entry.npos : close - 1);
    if (close != std::string_view::npos && entry.substr(close + 1).starts_with(':')) {
      port = entry.substr(close + 2);
    }
    return;
  }
  const size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    return;
  }
  host = entry;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

util::Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return util::Failf("invalid percent escape in the proxy credentials");
    const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return util::Failf("invalid percent escape in the proxy credentials");
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

const char* GetEnv(const char* name) { return std::getenv(name); }

bool NoProxyMatches(std::string_view list, const HostPort& origin) {
  const std::optional<IpAddress> host_ip = origin.host_is_ip ? ParseIp(origin.host) : std::nullopt;
  std::string host = util::AsciiLower(origin.host);
  if (!host_ip && host.ends_with('.')) host.pop_back();

  std::string separated(list);
  std::ranges::replace(separated, '\t', ',');
  std::ranges::replace(separated, ' ', ',');
  for (std::string_view entry : util::Split(separated, ',')) {
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string_view entry_host, entry_port;
    SplitEntryPort(entry, entry_host, entry_port);
    if (!entry_port.empty()) {
      unsigned port = 0;
      auto [end, ec] =
          std::from_chars(entry_port.data(), entry_port.data() + entry_port.size(), port);
      if (ec != std::errc() || end != entry_port.data() + entry_port.size() ||
          port != origin.port) {
        continue;
      }
    }
    if (host_ip) {
      // Only addresses compare with an address: a name entry "0.1" is no suffix of 10.0.0.1.
      if (IpEntryMatches(entry_host, *host_ip)) return true;
      continue;
    }
    std::string name = util::AsciiLower(entry_host);
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with('.')) name.erase(0, 1);
    if (name.ends_with('.')) name.pop_back();
    if (name.empty()) continue;
    if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                         host[host.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

util::Result<HttpProxy> ParseProxyUrl(std::string_view text) {
  if (const size_t sep = text.find("://"); sep != std::string_view::npos) {
    const std::string scheme = util::AsciiLower(text.substr(0, sep));
    if (scheme != "http") {
      return util::Failf("proxy scheme {:?} is not supported (only http:// proxies are)",
                         scheme.substr(0, 16));
    }
    text.remove_prefix(sep + 3);
  }
  // A path after the proxy's address means nothing to a proxy connection.
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  HttpProxy proxy;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    auto password = PercentDecode(colon == std::string_view::npos ? std::string_view()
                                                                  : userinfo.substr(colon + 1));
    if (!user) return util::Fail(user.error());
    if (!password) return util::Fail(password.error());
    proxy.authorization = "Basic " + Base64(*user + ":" + *password);
    authority.remove_prefix(at + 1);
  }
  auto address = ParseHostPort(authority, kDefaultProxyPort);
  if (!address) return util::Failf("invalid proxy address: {}", address.error());
  proxy.address = std::move(*address);
  return proxy;
}

util::Result<std::optional<HttpProxy>> ProxyForUrl(const HttpUrl& url, const EnvLookup& env) {
  auto value = [&](const char* name) -> const char* {
    const char* v = env(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
  };
  const char* no_proxy = value("no_proxy");
  if (no_proxy == nullptr) no_proxy = value("NO_PROXY");
  if (no_proxy != nullptr && NoProxyMatches(no_proxy, url.origin)) return std::nullopt;

  const std::vector<const char*> names =
      url.https ? std::vector{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
                : std::vector{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    const char* setting = value(name);
    if (setting == nullptr) continue;
    auto proxy = ParseProxyUrl(setting);
    if (!proxy) return util::Failf("unusable proxy in {}: {}", name, proxy.error());
    return std::optional<HttpProxy>(std::move(*proxy));
  }
  return std::nullopt;
}

}  // namespace vellomir::http
