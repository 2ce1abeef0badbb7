/*
 * Table-driven tests for the parsers and formatters of go_syntax.h. Each test lists inputs with
 * the exact result wanted and runs them through one function in a single loop, so a new case is
 * one more row. The parser tables hold failures beside successes: the number parsers must also
 * report the right kind of error, while ParseDuration only answers nullopt. The tests share no
 * state but a constant and can run in any order.
 */
#include "pkg/flags/go_syntax.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vellomir::flags {
namespace {

using std::chrono::nanoseconds;
// 64 bits wide, so that products in the tables such as 5400 * kSecond are not computed in int,
// which they would overflow.
constexpr int64_t kSecond = 1000000000;

TEST(GoSyntaxTest, ParseInt) {
  struct Case {
    const char* text;
    int bits;
    std::expected<int64_t, NumError> want;
  };
  const auto syntax = std::unexpected(NumError::kSyntax);
  const auto range = std::unexpected(NumError::kRange);
  // The limits are tested on both sides: 2147483648 is one too many for 32 bits, while -2147483648
  // still fits, since the negative range is larger by one. "08" fails because its leading zero
  // selects octal, which has no digit 8.
  const Case cases[] = {
      {"0", 64, 0},
      {"42", 64, 42},
      {"-42", 64, -42},
      {"+7", 64, 7},
      {"0x1F", 64, 31},
      {"0o17", 64, 15},
      {"017", 64, 15},  // a leading zero means octal, as in Go
      {"0b101", 64, 5},
      {"1_000", 64, 1000},
      {"0x_1f", 64, 31},
      {"9223372036854775807", 64, INT64_MAX},
      {"-9223372036854775808", 64, INT64_MIN},
      {"9223372036854775808", 64, range},
      {"2147483648", 32, range},
      {"-2147483648", 32, INT32_MIN},
      {"", 64, syntax},
      {"-", 64, syntax},
      {"abc", 64, syntax},
      {"12a", 64, syntax},
      {"08", 64, syntax},
      {"0x", 64, syntax},
      {"1__0", 64, syntax},
      {"_1", 64, syntax},
      {"1_", 64, syntax},
      {" 1", 64, syntax},
      {"1.5", 64, syntax},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed text
  // tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.text, c.bits), c.want) << c.text;
}

TEST(GoSyntaxTest, ParseFloat) {
  struct Case {
    const char* text;
    std::expected<double, NumError> want;
  };
  const auto syntax = std::unexpected(NumError::kSyntax);
  // Hex notation needs its exponent: "0x1p-2" is 1 * 2^-2 = 0.25, but "0x1" is a syntax error. A
  // sign is accepted before an infinity and refused before "nan".
  const Case cases[] = {
      {"240", 240},
      {"1.5", 1.5},
      {"-.5", -0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"0x1p-2", 0.25},
      {"1_000.5", 1000.5},
      {"+Inf", INFINITY},
      {"-infinity", -INFINITY},
      {"", syntax},
      {"abc", syntax},
      {"1e", syntax},
      {"0x1", syntax},
      {" 1", syntax},
      {"1.5x", syntax},
      {".", syntax},
      {"+nan", syntax},
      {"1e400", std::unexpected(NumError::kRange)},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFloat(c.text), c.want) << c.text;
  // NaN compares unequal even to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
}

TEST(GoSyntaxTest, ParseDuration) {
  struct Case {
    const char* text;
    std::optional<nanoseconds> want;
  };
  // Both UTF-8 spellings of the micro prefix count: the micro sign (C2 B5) and the Greek letter mu
  // (CE BC). "3000000h" is 1.08e19 ns, past the int64 limit of about 9.22e18.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"30s", nanoseconds(30 * kSecond)},
      {"1m30s", nanoseconds(90 * kSecond)},
      {"2h45m", nanoseconds((2 * 3600 + 45 * 60) * kSecond)},
      {"1.5h", nanoseconds(5400 * kSecond)},
      {"-1.5s", nanoseconds(-1500000000)},
      {"+5ms", nanoseconds(5000000)},
      {".5s", nanoseconds(500000000)},
      {"1.s", nanoseconds(kSecond)},
      {"10us", nanoseconds(10000)},
      {"10\xC2\xB5s", nanoseconds(10000)},
      {"10\xCE\xBCs", nanoseconds(10000)},
      {"7ns", nanoseconds(7)},
      {"1h1m1s1ms1us1ns", nanoseconds(3661001001001)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"9223372036854775808ns", std::nullopt},
      {"60", std::nullopt},  // a number needs a unit
      {"", std::nullopt},
      {"-", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"1S", std::nullopt},
      {"1s ", std::nullopt},
      {"3000000h", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

TEST(GoSyntaxTest, FormatDuration) {
  struct Case {
    int64_t nanos;
    const char* want;
  };
  // Zero units after the largest one are kept ("1h0m0s"). INT64_MIN has no positive counterpart in
  // int64_t, so a plain negation before formatting would overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {30 * kSecond, "30s"},
      {90 * kSecond, "1m30s"},
      {3600 * kSecond, "1h0m0s"},
      {-1500000000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.want) << c.want;
}

TEST(GoSyntaxTest, FormatFloat) {
  struct Case {
    double value;
    const char* want;
  };
  // The exponent form starts below 0.0001 and, as 100000 and 1e6 show, between those two at the
  // upper end; the exponent has at least two digits.
  const Case cases[] = {
      {240, "240"},         {0, "0"},           {-1.5, "-1.5"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"},   {100000, "100000"}, {1e6, "1e+06"}, {123456789, "1.23456789e+08"},
      {123.456, "123.456"}, {INFINITY, "+Inf"}, {NAN, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.value), c.want) << c.want;
}

}  // namespace
}  // namespace vellomir::flags
