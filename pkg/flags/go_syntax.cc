/*
 * Reads and writes integers, floats and durations in Go's notation. The parsers strip the sign
 * first where they can and work on an unsigned magnitude, so that the most negative value needs no
 * special path; floats are checked against Go's grammar and then converted by strtod. The
 * formatters go the other way and build their text from digits. No state is shared between calls,
 * and bad input is reported through the return value, as a NumError or an empty optional.
 */
#include "pkg/flags/go_syntax.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vellomir::flags {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Underscores may only separate digits, a base prefix counting as a digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_1F" passes, while "_1", "1__2" and "1_" fail.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    // Letters count as digits only after a hex prefix. In "1_e5" the "e" is something else, so the
    // underscore before it is refused.
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (Lower(c) >= 'a' && Lower(c) <= 'z') return Lower(c) - 'a' + 10;
  // Larger than any base used here, so an unknown character fails the caller's digit test.
  return 99;
}

std::expected<uint64_t, NumError> ParseUnsigned(std::string_view s, int bits) {
  if (s.empty()) return std::unexpected(NumError::kSyntax);
  // Kept because the prefix is cut off below, yet the underscore check needs to see it.
  const std::string_view whole = s;
  uint64_t base = 10;
  // A prefix needs at least one character after it. A bare "0x" falls to the octal branch, where
  // "x" has the value 33 and is a syntax error; a bare "0" leaves no digits and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled separately.
  const uint64_t max_value = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = ~uint64_t{0} / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const uint64_t d = uint64_t(DigitValue(c));
    if (d >= base) return std::unexpected(NumError::kSyntax);
    if (n >= cutoff) return std::unexpected(NumError::kRange);
    n *= base;
    const uint64_t next = n + d;
    // The first test catches a sum that wrapped past 64 bits, the second a result too large for a
    // narrower width.
    if (next < n || next > max_value) return std::unexpected(NumError::kRange);
    n = next;
  }
  // The loop skips underscores wherever they stand, so their placement is checked once at the end
  // on the uncut text.
  if (underscores && !UnderscoresOk(whole)) return std::unexpected(NumError::kSyntax);
  return n;
}

// Length of the float literal (Go grammar) at the start of `s`, or 0 when there is none.
size_t FloatLiteralLength(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  // Without a character after "0x" this is not taken as hex: the scan reads "0", stops at "x" and
  // returns 1, which the caller rejects as too short.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (c == '.') {
      // A second dot ends the literal, so "1.2.3" gives length 3 out of 5 and ParseFloat refuses
      // it.
      if (dot) break;
      dot = true;
      continue;
    }
    if (hex ? IsHexDigit(c) : IsDigit(c)) {
      digits = true;
      continue;
    }
    break;
  }
  if (!digits) return 0;
  // In hex "e" is itself a digit, so the exponent has to be marked by "p".
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] != '_') exp_digits = true;
    }
    if (!exp_digits) return 0;
  } else if (hex) {
    return 0;  // a hex mantissa needs a 'p' exponent
  }
  return i;
}

}  // namespace

// Expects a width from 1 to 64. A second sign, as in "--5", reaches ParseUnsigned and fails there
// as a bad digit.
std::expected<int64_t, NumError> ParseInt(std::string_view text, int bits) {
  if (text.empty()) return std::unexpected(NumError::kSyntax);
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = ParseUnsigned(s, bits);
  if (!magnitude) return std::unexpected(magnitude.error());
  // The negative side reaches one further than the positive. For 32 bits the cutoff is 2147483648:
  // with a minus sign it is accepted, without one it is out of range.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!negative && *magnitude >= cutoff) return std::unexpected(NumError::kRange);
  if (negative && *magnitude > cutoff) return std::unexpected(NumError::kRange);
  // Negating while still unsigned avoids signed overflow when the magnitude is 2^63.
  return negative ? int64_t(0 - *magnitude) : int64_t(*magnitude);
}

std::expected<double, NumError> ParseFloat(std::string_view text) {
  if (text.empty()) return std::unexpected(NumError::kSyntax);
  {
    std::string_view s = text;
    double sign = 1;
    bool signed_text = false;
    if (s[0] == '+' || s[0] == '-') {
      sign = s[0] == '-' ? -1 : 1;
      signed_text = true;
      s.remove_prefix(1);
    }
    if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    // A signed "nan" is not accepted here and then fails the grammar check below as a syntax
    // error.
    if (!signed_text && EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  // The whole text must match, because strtod alone is more lenient, for example about leading
  // white space.
  if (FloatLiteralLength(text) != text.size()) return std::unexpected(NumError::kSyntax);
  if (text.find('_') != std::string_view::npos && !UnderscoresOk(text)) {
    return std::unexpected(NumError::kSyntax);
  }
  std::string clean;
  for (char c : text) {
    if (c != '_') clean += c;
  }
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // misread.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::unexpected(NumError::kSyntax);
  // ERANGE can also mean underflow; requiring infinity limits the error to values that are too
  // large.
  if (errno == ERANGE && std::isinf(value)) return std::unexpected(NumError::kRange);
  return value;  // underflow rounds towards zero without error, as in Go
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60 * uint64_t{1000000000}},
      {"h", 3600 * uint64_t{1000000000}},
  };
  // This is 2^63, the magnitude of the most negative count. A positive result must stay one below
  // it, which is checked at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only this exact text, after an optional sign, may omit the unit; "00" is refused.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  // Each pass takes one number with its unit and adds it: "1h30m" is 3600 s plus 1800 s, or
  // 5400000000000 ns.
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so the product stays within 2^63 and adding a digit cannot
      // wrap.
      if (whole > kLimit / 10) return std::nullopt;
      whole = whole * 10 + uint64_t(s[i] - '0');
      if (whole > kLimit) return std::nullopt;
    }
    const bool before_dot = i > 0;
    s.remove_prefix(i);
    uint64_t fraction = 0;
    double scale = 1;
    bool after_dot = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Surplus digits are still stepped over, so that the unit is found after them.
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;  // further digits are too small to matter
          continue;
        }
        const uint64_t next = fraction * 10 + uint64_t(s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        // Grows only with digits kept in the fraction, so the two stay in step: ".25" gives 25 and
        // 100.
        scale *= 10;
      }
      after_dot = i > 0;
      s.remove_prefix(i);
    }
    if (!before_dot && !after_dot) return std::nullopt;
    // Takes everything up to the next digit or dot, so "ms" is not read as "m", and "1h-30m" fails
    // on the unknown unit "h-".
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return std::nullopt;  // missing unit
    const std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) return std::nullopt;
    if (whole > kLimit / unit->nanos) return std::nullopt;
    whole *= unit->nanos;
    if (fraction > 0) {
      // For "1.5s" this adds 5 * (1e9 / 10) = 500000000 ns; anything below one nanosecond is cut
      // off.
      whole += uint64_t(double(fraction) * (double(unit->nanos) / scale));
      if (whole > kLimit) return std::nullopt;
    }
    total += whole;
    if (total > kLimit) return std::nullopt;
  }
  if (negative) return std::chrono::nanoseconds(int64_t(0 - total));
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(int64_t(total));
}

namespace {
// Writes v / 10^precision's fraction (".125") before `end`, without trailing zeros.
// Returns the integer part.
uint64_t PrependFraction(std::string& out, uint64_t v, int precision) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const uint64_t digit = v % 10;
    // Stays true once a non-zero digit is seen. With v = 1050 and precision 3 the last 0 is
    // dropped, but the 0 before the 5 is kept, giving ".05" and returning 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  uint64_t u = uint64_t(d.count());
  // Unsigned negation also gives the right magnitude, 2^63, for the smallest count.
  if (negative) u = 0 - u;
  std::string out;
  // Below one second the largest fitting unit is used: 1500000 ns becomes "1.5ms".
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int precision;
    if (u < 1000) {
      precision = 0, out = "ns";
    } else if (u < 1000000) {
      precision = 3, out = "\xC2\xB5s";
    } else {
      precision = 6, out = "ms";
    }
    u = PrependFraction(out, u, precision);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    // The text grows from right to left. 5400 s gives "0s", then 90 minutes give "30m" and 1 hour,
    // so the result is "1h30m0s".
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then Go's %g layout: exponent form below 1e-4 and from 1e6.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, size_t(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  // Splits the scientific form into bare digits and a power of ten: 240 is "2.4e+02", hence digits
  // "24" and exponent 2.
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    // The exponent has at least two digits, so a million is written "1e+06".
    const int abs_exp = exp < 0 ? -exp : exp;
    return sign + mantissa + (exp < 0 ? "e-" : "e+") + (abs_exp < 10 ? "0" : "") +
           std::to_string(abs_exp);
  }
  const int point = exp + 1;  // digits before the decimal point
  // 0.0015 has digits "15" and point -2, so two zeros follow "0." before the digits.
  if (point <= 0) return sign + "0." + std::string(size_t(-point), '0') + digits;
  // The point lies at or after the last digit, so zeros fill the gap: "24" with point 3 becomes
  // "240".
  if (size_t(point) >= digits.size()) {
    return sign + digits + std::string(size_t(point) - digits.size(), '0');
  }
  return sign + digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
}

}  // namespace vellomir::flags
