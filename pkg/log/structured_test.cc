/*
 * Covers two separate helpers with tables of inputs and expected results. The first test compares
 * complete structured lines, including quoting, missing values and indented blocks. The others
 * check how VModule parses a pattern list, which level it finds for a file path, and which lists
 * it refuses.
 */
#include "pkg/log/structured.h"

#include <gtest/gtest.h>

#include "pkg/log/vmodule.h"

namespace vellomir::log {
namespace {

using internal::FormatStructured;
using internal::FormatStructuredError;

TEST(StructuredTest, QuotesTextsAndLeavesNumbersBare) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // The "lonely" case uses the R"x( delimiter because its text contains a parenthesis followed by
  // a quote, which would end a plain raw string. The last two cases show that a final line break
  // adds no blank line to the block.
  const Case cases[] = {
      {"message only", FormatStructured("hello"), R"(msg="hello")"},
      {"kinds of value",
       FormatStructured("m", "s", std::string("x"), "i", -3, "f", 1.5, "b", true, "c", "lit"),
       R"(msg="m" s="x" i=-3 f=1.5 b=true c="lit")"},
      {"escapes keep one pair per key",
       FormatStructured("say \"hi\"", "v", "a\" forged=\"1", "t", "tab\there"),
       R"(msg="say \"hi\"" v="a\" forged=\"1" t="tab\there")"},
      {"message line break is escaped", FormatStructured("a\nb"), R"(msg="a\nb")"},
      {"missing value", FormatStructured("m", "lonely"), R"x(msg="m" lonely="(MISSING)")x"},
      {"error first", FormatStructuredError(util::Error("boom"), "failed", "n", 1),
       R"(msg="failed" err="boom" n=1)"},
      {"multi-line value", FormatStructured("m", "out", "line 1\nline 2"),
       "msg=\"m\" out=<\n\tline 1\n\tline 2\n >"},
      {"multi-line value ending in newline", FormatStructured("m", "out", "only\n"),
       "msg=\"m\" out=<\n\tonly\n >"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(VModuleTest, MatchesBaseNameWithoutExtension) {
  // The trailing commas leave empty entries, which are skipped and don't come back in String()
  // below.
  auto vm = VModule::Parse("node=2,gid_*=4,pkg/cloud/*=5,[ab]x=6,,");
  ASSERT_TRUE(vm) << vm.error();
  struct Case {
    const char* file;
    int want;
  };
  const Case cases[] = {
      {"/src/pkg/driver/node.cc", 2},
      {"node.h", 2},
      {"/src/pkg/driver/node_test.cc", -1},
      {"/src/pkg/driver/gid_allocator.cc", 4},
      {"pkg/cloud/cloud.cc", 5},      // a "/" in the pattern matches the path
      {"/x/pkg/cloud/cloud.cc", -1},  // ... the whole path, as given
      {"pkg/cloud/aws/sts.cc", -1},   // "*" stays within one directory
      {"bx.cc", 6},
      {"cx.cc", -1},
  };
  // A file that no pattern matches yields -1, as with "node_test.cc", because "node" must match
  // the whole base name.
  for (const Case& c : cases) EXPECT_EQ(vm->LevelFor(c.file), c.want) << c.file;
  EXPECT_EQ(vm->String(), "node=2,gid_*=4,pkg/cloud/*=5,[ab]x=6");
}

TEST(VModuleTest, RejectsBadSyntax) {
  // Levels are plain decimal, so "0x1" is refused, as is a second equals sign.
  for (const char* bad : {"node", "=1", "node=", "node=x", "a=1=2", "node=0x1"}) {
    auto vm = VModule::Parse(bad);
    ASSERT_FALSE(vm) << bad;
    EXPECT_EQ(vm.error().message(), "syntax error: expect comma-separated list of filename=N");
  }
  // A negative level is well formed, so it has its own message.
  EXPECT_EQ(VModule::Parse("node=-1").error().message(), "negative value for vmodule level");
  EXPECT_TRUE(VModule::Parse("node=0")->empty());  // a zero level changes nothing
  // A leading zero doesn't mean octal: "010" is 10, not 8.
  EXPECT_EQ(VModule::Parse("node=010")->LevelFor("node.cc"), 10);
}

}  // namespace
}  // namespace vellomir::log
