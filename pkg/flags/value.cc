/*
 * Parsing and formatting for the built-in flag kinds that value.h does not define inline. Set
 * first parses the whole text and writes through target_ only on success, so a rejected value
 * leaves the caller's variable unchanged.
 */
#include "pkg/flags/value.h"

#include "pkg/flags/go_syntax.h"
#include "pkg/util/parse.h"
#include "pkg/util/quote.h"

namespace vellomir::flags {
namespace {
// Keeps the two number failures apart for the user: for an IntValue "12a" gives kParseError,
// "2147483648" gives kRangeError.
std::unexpected<util::Error> NumberError(NumError e) {
  return util::Fail(util::Error(std::string(e == NumError::kRange ? kRangeError : kParseError)));
}
}  // namespace

util::Result<void> StringValue::Set(std::string_view text) {
  target_->assign(text);
  return {};
}

std::string StringValue::FormatDefault(std::string_view default_text) const {
  return util::Quote(default_text);
}

util::Result<void> BoolValue::Set(std::string_view text) {
  auto v = util::ParseBool(text);
  if (!v) return util::Fail(util::Error(std::string(kParseError)));
  *target_ = *v;
  return {};
}

util::Result<void> IntValue::Set(std::string_view text) {
  // int is 32 bits here; values outside it are out of range rather than silently cut.
  auto v = ParseInt(text, 8 * sizeof(int));
  if (!v) return NumberError(v.error());
  *target_ = int(*v);
  return {};
}

util::Result<void> Int64Value::Set(std::string_view text) {
  auto v = ParseInt(text, 64);
  if (!v) return NumberError(v.error());
  *target_ = *v;
  return {};
}

std::string Float64Value::String() const { return FormatFloat(*target_); }

util::Result<void> Float64Value::Set(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v) return NumberError(v.error());
  *target_ = *v;
  return {};
}

std::string DurationValue::String() const { return FormatDuration(*target_); }

util::Result<void> DurationValue::Set(std::string_view text) {
  auto v = ParseDuration(text);
  // ParseDuration gives no reason for a failure, so a duration that is too large, such as
  // "3000000h", is also reported as a parse error.
  if (!v) return util::Fail(util::Error(std::string(kParseError)));
  *target_ = *v;
  return {};
}

}  // namespace vellomir::flags
