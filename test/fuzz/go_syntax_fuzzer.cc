// Values in Go's syntax, as the command line and the request parameters give them: integers,
// floats and durations of the flag parser, the flag parser itself, booleans and base-10
// integers of request parameters, and the "tags" setting.
//
// Input: the value's text; the flag parser reads it as arguments, one per line.
#include <bit>
#include <cmath>

#include "pkg/driver/settings.h"
#include "pkg/flags/flag_set.h"
#include "pkg/flags/go_syntax.h"
#include "pkg/util/parse.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

void CheckInt(std::string_view text) {
  auto wide = flags::ParseInt(text, 64);
  for (int bits : {8, 16, 32}) {
    auto narrow = flags::ParseInt(text, bits);
    if (!wide) {
      FUZZ_CHECK(!narrow, "{} bits read {:?}, 64 bits did not", bits, std::string(text));
      continue;
    }
    const int64_t max = (int64_t{1} << (bits - 1)) - 1, min = -max - 1;
    if (*wide >= min && *wide <= max) {
      FUZZ_CHECK(narrow && *narrow == *wide, "{:?} in {} bits", std::string(text), bits);
    } else {
      FUZZ_CHECK(!narrow && narrow.error() == flags::NumError::kRange,
                 "{:?} out of {} bits not refused as a range error", std::string(text), bits);
    }
  }

  // Request parameters are plain base 10. Where both syntaxes mean the same (no prefix, no
  // leading zero, no "_"), both read the same value.
  auto base10 = util::ParseInt64(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool plain = !digits.empty() && (digits == "0" || digits[0] != '0') &&
                     digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (plain) {
    FUZZ_CHECK(base10.has_value() == wide.has_value(), "{:?} read differently", std::string(text));
    if (base10) FUZZ_CHECK(*base10 == *wide, "{:?} read differently", std::string(text));
  } else if (base10) {
    // Base 10 accepts only sign and digits (leading zeros included).
    FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos,
               "{:?} read as base 10", std::string(text));
  }
}

void CheckFloat(std::string_view text) {
  auto value = flags::ParseFloat(text);
  if (!value) return;
  // Go's shortest form reads back as the same number.
  std::string printed = flags::FormatFloat(*value);
  auto again = flags::ParseFloat(printed);
  FUZZ_CHECK(again.has_value(), "{:?} printed as {:?}, which does not read back", std::string(text),
             printed);
  if (std::isnan(*value)) {
    FUZZ_CHECK(std::isnan(*again), "NaN printed as {:?}", printed);
  } else {
    FUZZ_CHECK(std::bit_cast<uint64_t>(*again) == std::bit_cast<uint64_t>(*value),
               "{:?} printed as {:?} reads back as another number", std::string(text), printed);
  }
}

void CheckDuration(std::string_view text) {
  auto d = flags::ParseDuration(text);
  if (!d) return;
  std::string printed = flags::FormatDuration(*d);
  auto again = flags::ParseDuration(printed);
  FUZZ_CHECK(again && *again == *d, "{:?} printed as {:?} does not read back", std::string(text),
             printed);
}

void CheckBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  auto b = util::ParseBool(text);
  const bool yes = std::ranges::find(kTrue, text) != std::end(kTrue);
  const bool no = std::ranges::find(kFalse, text) != std::end(kFalse);
  FUZZ_CHECK(b.has_value() == (yes || no), "{:?} as a boolean", std::string(text));
  if (b) FUZZ_CHECK(*b == yes, "{:?} read as {}", std::string(text), *b);
}

void CheckFlagSet(std::string_view text) {
  std::vector<std::string> args;
  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find('\n');
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::string s;
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  double f = 0;
  std::chrono::nanoseconds d{0};
  flags::FlagSet fs("fuzz");
  fs.StringVar(&s, "endpoint", "unix://tmp/csi.sock", "string");
  fs.BoolVar(&b, "vol-metrics-opt-in", false, "bool");
  fs.IntVar(&i, "vol-metrics-fs-rate-limit", 5, "int");
  fs.Int64Var(&i64, "max-inflight-mount-calls", -1, "int64");
  fs.Float64Var(&f, "vol-metrics-refresh-period", 240, "float64");
  fs.DurationVar(&d, "unmount-timeout", std::chrono::seconds(30), "duration");
  auto rest = fs.Parse(args);
  if (rest) FUZZ_CHECK(rest->size() <= args.size(), "more arguments left than given");
  (void)fs.Usage();
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  fuzz::LogLines::Install().Clear();
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::CheckInt(text);
  fuzz::CheckFloat(text);
  fuzz::CheckDuration(text);
  fuzz::CheckBool(text);
  fuzz::CheckFlagSet(text);
  (void)driver::parseTagsFromStr(text);
  return 0;
}
