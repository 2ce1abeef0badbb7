#include "pkg/util/ip.h"

#include <arpa/inet.h>

#include <string>

namespace vellomir::util {

bool IsIPAddress(std::string_view text) {
  // inet_pton reads a C string: a text with a NUL inside must not pass on its first part.
  if (text.find('\0') != std::string_view::npos) return false;
  std::string address(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, address.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

const addrinfo* PreferredListenAddress(const addrinfo* resolved) {
  for (const addrinfo* ai = resolved; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) return ai;
  }
  return resolved;
}

}  // namespace vellomir::util
