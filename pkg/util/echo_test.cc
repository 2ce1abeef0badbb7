/*
 * Checks that echoed values are cut by byte count first and escaped afterwards. One table drives
 * EchoValue and EchoQuoted with the default limit of 128 bytes, so a row shows how the two forms
 * differ for the same input. Further tests cover the larger bound for errors and Escape on its
 * own, which leaves quotes and backslashes as they are.
 */
#include "pkg/util/echo.h"

#include <gtest/gtest.h>

#include "pkg/util/quote.h"

namespace vellomir::util {
namespace {

TEST(EchoTest, EscapesAndCuts) {
  const std::string a128(128, 'a');
  // "é" is two bytes: the 128-byte limit falls inside the one that starts at byte 127.
  const std::string splitRune = std::string(127, 'a') + "\xc3\xa9" + "zz";
  static const struct {
    std::string name;
    std::string in;
    std::string value;   // EchoValue
    std::string quoted;  // EchoQuoted
  } cases[] = {
      {"plain", "dyn/x", "dyn/x", "\"dyn/x\""},
      {"quotes and backslashes stay in the bare form", "a\"b\\c", "a\"b\\c", R"("a\"b\\c")"},
      {"a forged log line", "x\nE1215 00:00:00.000000 1 controller.cc:1] INJECTED",
       "x\\nE1215 00:00:00.000000 1 controller.cc:1] INJECTED",
       "\"x\\nE1215 00:00:00.000000 1 controller.cc:1] INJECTED\""},
      {"NUL, escape and a C1 control", std::string("k\0\x1b\xc2\x85", 5), "k\\x00\\x1b\\u0085",
       "\"k\\x00\\x1b\\u0085\""},
      {"invalid UTF-8", "a\xff", "a\\xff", "\"a\\xff\""},
      {"exactly at the limit", a128, a128, "\"" + a128 + "\""},
      {"one byte over", a128 + "b", a128 + "... (129 bytes)", "\"" + a128 + "\"... (129 bytes)"},
      {"100 KB", std::string(100000, 'a'), a128 + "... (100000 bytes)",
       "\"" + a128 + "\"... (100000 bytes)"},
      {"never splits a character", splitRune, std::string(127, 'a') + "... (131 bytes)",
       "\"" + std::string(127, 'a') + "\"... (131 bytes)"},
      {"the cut counts original bytes, not escapes", std::string(200, '\n'),
       [] {
         // Of the 200 newlines 128 survive the cut, and each turns into two characters, so 256
         // characters precede the note.
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\\n";
         return s + "... (200 bytes)";
       }(),
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EchoValue(c.in), c.value) << c.name;
    if (!c.quoted.empty()) {
      EXPECT_EQ(EchoQuoted(c.in), c.quoted) << c.name;
    }
  }
}

TEST(EchoTest, ErrorsKeepMoreOfTheirText) {
  // Byte 1024 falls inside the run of sevens, well before the newline, so the shown part needs no
  // escaping and can be compared with a plain substr.
  const std::string service = "Failed to create access point: ValidationException: Value '" +
                              std::string(2000, '7') + "' at 'permissions'\nfailed";
  std::string shown = EchoError(Error(service));
  EXPECT_EQ(shown, service.substr(0, 1024) + "... (" + std::to_string(service.size()) + " bytes)");
  EXPECT_EQ(EchoError(Error("boom\nE1215 x")), "boom\\nE1215 x");
}

TEST(EscapeTest, LeavesPrintableTextAlone) {
  EXPECT_EQ(Escape("caf\xc3\xa9 \"q\" \\"), "caf\xc3\xa9 \"q\" \\");
  // The explicit length keeps the NUL, at which a view built from the bare literal would end.
  EXPECT_EQ(Escape(std::string_view("\t\0", 2)), "\\t\\x00");
}

}  // namespace
}  // namespace vellomir::util
