// Which HTTP proxy carries a request, read from the environment as libcurl and most Unix
// tools read it.
//
//   http:// URLs   http_proxy, then HTTP_PROXY, then all_proxy, then ALL_PROXY
//   https:// URLs  https_proxy, then HTTPS_PROXY, then all_proxy, then ALL_PROXY
//   exceptions     no_proxy, else NO_PROXY: "*" for every host, or a list (commas or blanks
//                  between entries) of host names, each matching the host itself and every
//                  name below it ("example.com" and ".example.com" both match
//                  "api.example.com"), IP addresses and CIDR ranges ("10.0.0.0/8",
//                  "fd00::/8"); an entry with ":port" matches that port only. Names match
//                  without regard to case; an IP address host matches IP entries only.
//
// A proxy is given as "http://[user:password@]host[:port]" or without the scheme; the port
// defaults to 1080, as libcurl's does. Credentials are percent-decoded and sent as Basic
// Proxy-Authorization. Other schemes (https://, socks5://) are not supported: an error.
// Empty variables count as unset.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/http/http1_url.h"
#include "pkg/util/error.h"

namespace vellomir::http {

struct HttpProxy {
  HostPort address;
  // The Proxy-Authorization value ("Basic ..."), empty when the proxy URL has no credentials.
  // A secret: never logged.
  std::string authorization;
};

// Looks an environment variable up; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;
const char* GetEnv(const char* name);

// The proxy for a request to `url`, or nullopt to connect directly. Errors name the
// variable that holds the unusable proxy, never its value (it may hold a password).
util::Result<std::optional<HttpProxy>> ProxyForUrl(const HttpUrl& url,
                                                   const EnvLookup& env = GetEnv);

// Whether the no_proxy-style `list` exempts `origin` from the proxy.
bool NoProxyMatches(std::string_view list, const HostPort& origin);

// Reads one proxy setting. Errors describe the problem without quoting the value.
util::Result<HttpProxy> ParseProxyUrl(std::string_view text);

}  // namespace vellomir::http
