/*
 * Tests the flags through a real FlagSet: first the registered names, defaults and usage text,
 * then which values are accepted and the exact error for those that aren't. A successful Parse
 * also changes the global logger, so the second test has to restore the defaults at its end.
 */
#include "pkg/log/log_flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/flags/flag_set.h"
#include "pkg/log/test_support.h"

namespace vellomir::log {
namespace {

using ::testing::HasSubstr;

TEST(LogFlagsTest, RegistersKlogFlagsWithDefaults) {
  flags::FlagSet fs("test");
  RegisterFlags(fs);
  std::vector<std::string> names;
  // The list is compared in order, so a new flag must be added at the same place here as in
  // RegisterFlags.
  for (const auto& f : fs.flags()) names.push_back(f->name + "=" + f->default_value);
  EXPECT_THAT(names,
              ::testing::ElementsAre(
                  "log_dir=", "log_file=", "log_file_max_size=1800", "logtostderr=true",
                  "alsologtostderr=false", "v=0", "add_dir_header=false", "skip_headers=false",
                  "one_output=false", "skip_log_headers=false", "stderrthreshold=2",
                  "vmodule=", "log_backtrace_at=", "logging-format=text"));
  const std::string usage = fs.Usage();
  EXPECT_THAT(usage, HasSubstr("  -log_file_max_size uint\n"));
  EXPECT_THAT(usage, HasSubstr("  -stderrthreshold value\n"));
  EXPECT_THAT(usage, HasSubstr("(default 2)\n"));
  // The line break directly after the description shows that a default of 0 isn't printed, whereas
  // stderrthreshold does show its 2.
  EXPECT_THAT(usage, HasSubstr("  -v value\n    \tnumber for the log level verbosity\n"));
}

TEST(LogFlagsTest, ValuesAreCheckedWhenParsed) {
  struct Case {
    std::string arg;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"-stderrthreshold=warning", nullptr},
      {"-stderrthreshold=1", nullptr},
      {"-stderrthreshold=loud",
       "invalid value \"loud\" for flag -stderrthreshold: strconv.ParseInt: parsing \"loud\": "
       "invalid syntax"},
      {"-v=x", "invalid value \"x\" for flag -v: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"-vmodule=node",
       "invalid value \"node\" for flag -vmodule: syntax error: expect "
       "comma-separated list of filename=N"},
      {"-log_backtrace_at=node.cc:12", nullptr},
      {"-log_backtrace_at=node:12",
       "invalid value \"node:12\" for flag -log_backtrace_at: syntax error: expect file.cc:234"},
      {"-log_backtrace_at=node.cc:0",
       "invalid value \"node.cc:0\" for flag -log_backtrace_at: negative or zero value for level"},
      {"-log_file_max_size=-1", "invalid value \"-1\" for flag -log_file_max_size: parse error"},
      {"-logging-format=json", nullptr},
      {"-logging-format=JSON",
       "invalid value \"JSON\" for flag -logging-format: unsupported log format \"JSON\": "
       "choose \"text\" or \"json\""},
  };
  for (const Case& c : cases) {
    // A new FlagSet and registration for each case resets the pending values, so no case inherits
    // the one before.
    flags::FlagSet fs("test");
    RegisterFlags(fs);
    auto rest = fs.Parse({c.arg});
    if (c.error == nullptr) {
      EXPECT_TRUE(rest) << c.arg << ": " << rest.error();
    } else {
      ASSERT_FALSE(rest) << c.arg;
      // The flag set puts the value and flag name in front of the message returned by Set; the
      // comparison covers both parts.
      EXPECT_EQ(rest.error().message(), c.error);
    }
  }
  // The last accepted case left the logger writing JSON, and the refused one after it applied
  // nothing. Parsing an empty command line puts the defaults into force for later tests.
  flags::FlagSet reset("test");
  RegisterFlags(reset);
  ASSERT_TRUE(reset.Parse({}));
}

}  // namespace
}  // namespace vellomir::log
