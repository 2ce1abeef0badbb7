/*
 * Runs both parsers over tables of accepted and refused texts, comparing the resulting value or
 * the complete error message. Any change to the wording, to the quoting of the input or to which
 * error wins therefore fails here.
 */
#include "pkg/util/parse.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace vellomir::util {
namespace {

TEST(ParseTest, ParseBool) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto got = ParseBool(t);
    // ASSERT leaves the test at once, so the dereference below is reached only when a value
    // exists.
    ASSERT_TRUE(got) << t;
    EXPECT_TRUE(*got) << t;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto got = ParseBool(f);
    ASSERT_TRUE(got) << f;
    EXPECT_FALSE(*got) << f;
  }
  static const struct {
    std::string_view in;
    std::string_view error;
  } bad[] = {
      {"", R"(strconv.ParseBool: parsing "": invalid syntax)"},
      {"yes", R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"tRUE", R"(strconv.ParseBool: parsing "tRUE": invalid syntax)"},
      {" true", R"(strconv.ParseBool: parsing " true": invalid syntax)"},
      {"true\n", R"(strconv.ParseBool: parsing "true\n": invalid syntax)"},
      {"01", R"(strconv.ParseBool: parsing "01": invalid syntax)"},
  };
  // These inputs show that matching is exact: mixed case, surrounding blanks and numbers equal to
  // 1 are all refused, and the newline appears escaped in the message.
  for (const auto& c : bad) {
    auto got = ParseBool(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The boundary rows sit on both sides of each limit: 2^63 is refused as a positive number but
// accepted after "-". The last two rows differ in where parsing stops: 9223372036854775808 still
// fits the unsigned accumulator, so the loop goes on to the "x" and reports a syntax error, while
// twenty nines overflow at the twentieth digit, before the "x" is seen.
TEST(ParseTest, ParseInt64) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  static const struct {
    std::string_view in;
    std::optional<int64_t> want;  // empty: an error is expected
    // Compared only when `want` is empty; rows that expect a value leave it blank.
    std::string_view error;
  } cases[] = {
      {"0", 0, ""},
      {"50000", 50000, ""},
      {"+21050", 21050, ""},
      {"030000", 30000, ""},
      {"-1", -1, ""},
      {"-0", 0, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"", std::nullopt, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", std::nullopt, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"-", std::nullopt, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"+-1", std::nullopt, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"1_000", std::nullopt, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", std::nullopt, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {" 1", std::nullopt, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1.5", std::nullopt, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"abc", std::nullopt, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"9223372036854775808", std::nullopt,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", std::nullopt,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", std::nullopt,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      // The first problem from the left decides.
      {"9223372036854775808x", std::nullopt,
       R"(strconv.ParseInt: parsing "9223372036854775808x": invalid syntax)"},
      {"99999999999999999999x", std::nullopt,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt64(c.in);
    if (c.want) {
      // The streamed operands are evaluated only when the assertion fails, so error() is called
      // only on a result without a value; the same holds for *got in the other branch.
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vellomir::util
