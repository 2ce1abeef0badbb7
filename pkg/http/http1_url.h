// The parts of an http:// or https:// URL that an HTTP/1.1 client needs: where to connect,
// what to put in the Host header, and the request target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::http {

// A host and port to connect to.
struct HostPort {
  std::string host;  // a name, or an IP address without the brackets of an IPv6 literal
  uint16_t port = 0;
  bool host_is_ip = false;

  // "host:port", with an IPv6 address in brackets, as messages and CONNECT show it.
  std::string ToString() const;
};

struct HttpUrl {
  bool https = false;
  HostPort origin;        // the URL's port, or the scheme's default
  std::string authority;  // for the Host header: host, and ":port" when not the default
  std::string target;     // path and query, "/" when the URL has neither; no fragment
  std::string userinfo;   // the raw text before "@" in the authority; empty without one
};

// Splits an absolute URL of scheme http or https (matched without regard to case). The URL
// is sent as it stands, so it must already be percent-encoded: spaces and control characters
// are refused. Errors name what is wrong without repeating the URL.
util::Result<HttpUrl> ParseHttpUrl(std::string_view url);

// Reads "host", "host:port", "[v6]" or "[v6]:port"; a missing or empty port is
// `default_port`. Host names may hold letters, digits and "-._~"; IP addresses are checked.
util::Result<HostPort> ParseHostPort(std::string_view authority, uint16_t default_port);

}  // namespace vellomir::http
