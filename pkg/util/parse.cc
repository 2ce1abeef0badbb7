/*
 * Turns text into a bool or an int64_t, with no trimming of blanks. Both parsers return at the
 * first thing they cannot accept, and their failures go through NumError, which adds the parser's
 * name and the reason.
 */
#include "pkg/util/parse.h"

#include <limits>

#include "pkg/util/echo.h"

namespace vellomir::util {
namespace {

// The text is shown quoted and cut short: it reaches callers inside status messages.
std::unexpected<Error> NumError(std::string_view func, std::string_view text,
                                std::string_view why) {
  return Failf("strconv.{}: parsing {}: {}", func, EchoQuoted(text), why);
}

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return NumError("ParseBool", text, "invalid syntax");
}

Result<int64_t> ParseInt64(std::string_view text) {
  constexpr std::string_view kFunc = "ParseInt";
  // Only `digits` loses its sign; `text` stays whole so that errors show the input as given.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return NumError(kFunc, text, "invalid syntax");

  // Accumulate the magnitude; it may reach 2^63 for the most negative value.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return NumError(kFunc, text, "invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests magnitude * 10 + d against the uint64_t maximum without computing it, since the sum
    // could wrap. With magnitude 1844674407370955161, d = 5 still fits and d = 6 is refused.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return NumError(kFunc, text, "value out of range");
    }
    magnitude = magnitude * 10 + d;
  }
  if (negative) {
    if (magnitude > kLimit) return NumError(kFunc, text, "value out of range");
    // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
    return magnitude == kLimit ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
  }
  if (magnitude >= kLimit) return NumError(kFunc, text, "value out of range");
  return static_cast<int64_t>(magnitude);
}

}  // namespace vellomir::util
