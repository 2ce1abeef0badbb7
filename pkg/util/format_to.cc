/*
 * Both overloads append from type-erased arguments that only refer to the caller's values, so
 * nothing here may keep them.
 */
#include "pkg/util/format_to.h"

#include <fmt/format.h>

#include <iterator>

namespace vellomir::util {

void VFormatTo(std::string& out, fmt::string_view format, fmt::format_args args) {
  fmt::vformat_to(std::back_inserter(out), format, args);
}

fmt::appender VFormatTo(fmt::appender out, fmt::string_view format, fmt::format_args args) {
  return fmt::vformat_to(out, format, args);
}

}  // namespace vellomir::util
