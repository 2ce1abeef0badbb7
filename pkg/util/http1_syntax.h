// Character classes of HTTP/1.1 messages (RFC 9110 section 5).
#pragma once

#include <algorithm>
#include <string_view>

namespace vellomir::util {

// A character of a token: header names, methods, transfer codings.
inline bool IsHttpTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool IsHttpToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, IsHttpTokenChar);
}

// Text allowed in header values and reason phrases: visible characters, spaces, tabs and
// bytes past ASCII; no other control character (no CR, LF or NUL in particular).
inline bool IsHttpFieldText(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace vellomir::util
