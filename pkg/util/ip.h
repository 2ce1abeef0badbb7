// Recognising IP address texts.
#pragma once

#include <string_view>

namespace vellomir::util {

// Whether `text` is an IPv4 address in dotted-decimal form ("10.0.0.1") or an IPv6 address
// ("fd00::1"), with nothing before or after it.
bool IsIPAddress(std::string_view text);

}  // namespace vellomir::util
