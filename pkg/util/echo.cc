#include "pkg/util/echo.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/util/quote.h"

namespace vellomir::util {
namespace {

// The longest prefix of at most `maxBytes` bytes that ends on a UTF-8 sequence boundary, and
// the note that says what was left out ("" when nothing was).
std::pair<std::string_view, std::string> Cut(std::string_view value, size_t maxBytes) {
  if (value.size() <= maxBytes) return {value, ""};
  size_t end = maxBytes;
  // Step back over at most three continuation bytes to the start of their sequence.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80;
       ++i) {
    --end;
  }
  if ((static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) end = maxBytes;  // not UTF-8
  return {value.substr(0, end), fmt::format("... ({} bytes)", value.size())};
}

}  // namespace

std::string EchoValue(std::string_view value, size_t maxBytes) {
  auto [shown, note] = Cut(value, maxBytes);
  return Escape(shown) + note;
}

std::string EchoQuoted(std::string_view value, size_t maxBytes) {
  auto [shown, note] = Cut(value, maxBytes);
  return Quote(shown) + note;
}

std::string EchoError(const Error& err) { return EchoValue(err.message(), kEchoedErrorBytes); }

}  // namespace vellomir::util
