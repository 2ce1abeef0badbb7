// Formatted text appended to a string or to a formatter's output.
//
// fmt::format_to compiles fmt's whole formatting engine, its floating-point printer included,
// into every file that calls it; fmt::format does not, as it calls fmt's compiled code. FormatTo
// appends through one compiled function instead, so a header's formatter or a file that builds
// text piece by piece costs a call, not a copy of fmt.
#pragma once

#include <fmt/core.h>

#include <string>

namespace vellomir::util {

void VFormatTo(std::string& out, fmt::string_view format, fmt::format_args args);
fmt::appender VFormatTo(fmt::appender out, fmt::string_view format, fmt::format_args args);

template <class... T>
void FormatTo(std::string& out, fmt::format_string<T...> format, T&&... args) {
  VFormatTo(out, format, fmt::make_format_args(args...));
}

// For a fmt::formatter's format(): FormatTo(ctx.out(), ...).
template <class... T>
fmt::appender FormatTo(fmt::appender out, fmt::format_string<T...> format, T&&... args) {
  return VFormatTo(out, format, fmt::make_format_args(args...));
}

}  // namespace vellomir::util
