#include "pkg/util/quote.h"

#include <gtest/gtest.h>

namespace vellomir::util {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  static const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"/tmp/csi.sock", R"("/tmp/csi.sock")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600, printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is printable
      // Invalid UTF-8 goes out byte by byte: a stray byte, a truncated sequence, an overlong
      // encoding and an encoded surrogate.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe6\x97", R"("\xe6\x97")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Valid but unprintable: C1 control, no-break space, zero-width space, a line separator,
      // private use beyond the BMP and an unassigned code point.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf0\x90\x80\x8c", R"("\U0001000c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
}

TEST(QuoteTest, IsPrintMatchesUnicodeCategories) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_TRUE(IsPrint(0xA1));     // inverted exclamation mark, first printable after U+00A0
  EXPECT_FALSE(IsPrint(0xAD));    // soft hyphen, a format character
  EXPECT_TRUE(IsPrint(0x0301));   // combining acute accent, a mark
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x10FFFF));
  EXPECT_FALSE(IsPrint(0x110000));
}

}  // namespace
}  // namespace vellomir::util
