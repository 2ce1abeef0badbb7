// Recognising IP address texts, and choosing among resolved addresses.
#pragma once

#include <netdb.h>

#include <string_view>

namespace vellomir::util {

// Whether `text` is an IPv4 address in dotted-decimal form ("10.0.0.1") or an IPv6 address
// ("fd00::1"), with nothing before or after it.
bool IsIPAddress(std::string_view text);

// Of the addresses a host name resolves to, the one to listen on, as a conventional listener
// chooses: the first IPv4 address, else the first address; nullptr for an empty list.
const addrinfo* PreferredListenAddress(const addrinfo* resolved);

}  // namespace vellomir::util
