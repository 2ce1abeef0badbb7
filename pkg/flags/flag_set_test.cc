/*
 * Exercises the flag parser through its public calls, comparing bound variables, remaining
 * arguments, error texts and usage output. Vars supplies a common group of flags covering the
 * built-in kinds. The table tests build a fresh Vars and FlagSet for each row, so no value or set
 * mark carries over between rows. The exit tests cover the variant that ends the process, using
 * GoogleTest's death test support.
 */
#include "pkg/flags/flag_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellomir::flags {
namespace {

using std::chrono::nanoseconds;
using ::testing::ExitedWithCode;

// Every kind of flag, bound to fields whose values the cases compare.
struct Vars {
  std::string endpoint;
  bool version = false;
  bool opt_in = false;
  int level = 0;
  int64_t limit = 0;
  double period = 0;
  nanoseconds timeout{0};

  // Binding overwrites the fields at once, so the initialisers above are not what a test sees
  // after this call. The set keeps pointers into this object, which therefore has to stay in place
  // while flags are parsed.
  void Define(FlagSet& fs) {
    fs.StringVar(&endpoint, "endpoint", "unix://tmp/csi.sock", "CSI Endpoint");
    fs.BoolVar(&version, "version", false, "Print the version and exit");
    // Defaults to true so that "=false" and "=0" make a visible change.
    fs.BoolVar(&opt_in, "opt-in", true, "Opt out with false");
    fs.IntVar(&level, "v", 0, "log level");
    fs.Int64Var(&limit, "limit", -1, "a limit");
    fs.Float64Var(&period, "period", 240, "Refresh period in minutes");
    fs.DurationVar(&timeout, "timeout", std::chrono::seconds(30), "Timeout");
  }
};

// Each row gives the arguments, a check on the bound fields and the arguments expected to be left
// over.
TEST(FlagSetTest, ParsesValuesAndRemainingArgs) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const Vars&)> check;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"defaults",
       {},
       [](const Vars& v) {
         EXPECT_EQ(v.endpoint, "unix://tmp/csi.sock");
         EXPECT_FALSE(v.version);
         EXPECT_TRUE(v.opt_in);
         EXPECT_EQ(v.limit, -1);
         EXPECT_EQ(v.period, 240);
         EXPECT_EQ(v.timeout, std::chrono::seconds(30));
       },
       {}},
      {"equals and spaces, one or two dashes",
       {"-endpoint=tcp://x:1", "--v", "4", "--limit=16", "-period", "1.5", "-timeout=1m"},
       [](const Vars& v) {
         EXPECT_EQ(v.endpoint, "tcp://x:1");
         EXPECT_EQ(v.level, 4);
         EXPECT_EQ(v.limit, 16);
         EXPECT_EQ(v.period, 1.5);
         EXPECT_EQ(v.timeout, std::chrono::seconds(60));
       },
       {}},
      {"bool alone is true and does not take the next argument",
       {"-version", "false"},
       [](const Vars& v) { EXPECT_TRUE(v.version); },
       {"false"}},
      {"bool with =false", {"--opt-in=false"}, [](const Vars& v) { EXPECT_FALSE(v.opt_in); }, {}},
      {"bool with =0 then =T",
       {"-opt-in=0", "-version=T"},
       [](const Vars& v) {
         // Both values differ from their defaults, true and false, so a flag that was ignored
         // would fail here.
         EXPECT_FALSE(v.opt_in);
         EXPECT_TRUE(v.version);
       },
       {}},
      {"value that looks like a flag",
       {"-endpoint", "-v"},
       [](const Vars& v) { EXPECT_EQ(v.endpoint, "-v"); },
       {}},
      {"empty value", {"-endpoint="}, [](const Vars& v) { EXPECT_EQ(v.endpoint, ""); }, {}},
      {"value holding =",
       {"-endpoint=a=b"},
       [](const Vars& v) { EXPECT_EQ(v.endpoint, "a=b"); },
       {}},
      {"hex and octal integers as Go's base 0",
       {"-limit=0x10", "-v=010"},
       [](const Vars& v) {
         // "0x10" is 1*16+0 = 16, and the leading zero of "010" selects base 8, giving 1*8+0 = 8
         // rather than 10.
         EXPECT_EQ(v.limit, 16);
         EXPECT_EQ(v.level, 8);
       },
       {}},
      {"negative integer", {"-limit", "-5"}, [](const Vars& v) { EXPECT_EQ(v.limit, -5); }, {}},
      {"stops at first non-flag",
       {"-v=1", "serve", "-v=2"},
       [](const Vars& v) { EXPECT_EQ(v.level, 1); },
       {"serve", "-v=2"}},
      {"lone dash is a non-flag",
       {"-", "-v=2"},
       [](const Vars& v) { EXPECT_EQ(v.level, 0); },
       {"-", "-v=2"}},
      {"double dash ends flags and is dropped",
       {"-v=3", "--", "-v=2"},
       [](const Vars& v) { EXPECT_EQ(v.level, 3); },
       {"-v=2"}},
      {"last one wins", {"-v=1", "-v=2"}, [](const Vars& v) { EXPECT_EQ(v.level, 2); }, {}},
  };
  for (const Case& c : cases) {
    Vars vars;
    FlagSet fs("prog");
    vars.Define(fs);
    auto rest = fs.Parse(c.args);
    // A failure here ends the whole test, because reading the result or the fields would mean
    // nothing after a failed parse. The row's name is printed by hand, as the trace is not set up
    // yet.
    ASSERT_TRUE(rest) << c.name << ": " << rest.error();
    EXPECT_EQ(*rest, c.rest) << c.name;
    // The checks run inside lambdas that do not know their row; the trace adds its name to their
    // failures.
    SCOPED_TRACE(c.name);
    c.check(vars);
  }
}

// Messages are compared whole, so a change in wording, quoting or dash count fails.
TEST(FlagSetTest, ErrorsUseGoWording) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // Some rows depend on small differences. "--nope=1" is reported with one dash and without its
  // value, 99999999999 is well-formed but too large for an int, "60" lacks a duration unit, and
  // the newline must appear escaped in the quoted value.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-v=abc"}, "invalid value \"abc\" for flag -v: parse error"},
      {{"-v", "99999999999"}, "invalid value \"99999999999\" for flag -v: value out of range"},
      {{"-limit=1.5"}, "invalid value \"1.5\" for flag -limit: parse error"},
      {{"-period=x"}, "invalid value \"x\" for flag -period: parse error"},
      {{"-timeout=60"}, "invalid value \"60\" for flag -timeout: parse error"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-endpoint"}, "flag needs an argument: -endpoint"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-v=\n"}, "invalid value \"\\n\" for flag -v: parse error"},
  };
  for (const Case& c : cases) {
    Vars vars;
    FlagSet fs("prog");
    vars.Define(fs);
    auto rest = fs.Parse(c.args);
    ASSERT_FALSE(rest) << c.want;
    EXPECT_EQ(rest.error().message(), c.want);
  }
}

TEST(FlagSetTest, HelpIsReportedUnlessDefined) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    // No flags are defined, so these names can only be recognised by the fallback that follows a
    // failed lookup.
    FlagSet fs("prog");
    auto rest = fs.Parse({arg});
    ASSERT_FALSE(rest) << arg;
    EXPECT_TRUE(util::Is(rest.error(), ErrHelp)) << arg;
  }
  FlagSet fs("prog");
  bool help = false;
  // Once defined, "help" is found by the lookup and behaves as an ordinary bool flag.
  fs.BoolVar(&help, "help", false, "own help");
  ASSERT_TRUE(fs.Parse({"-help"}));
  EXPECT_TRUE(help);
}

TEST(FlagSetTest, IsSetLookupAndHooks) {
  Vars vars;
  FlagSet fs("prog");
  vars.Define(fs);
  int hook_runs = 0;
  fs.AddParseHook([&] { ++hook_runs; });
  // The first flag is valid and the second is unknown, so the parse fails after it has already
  // stored a value.
  ASSERT_FALSE(fs.Parse({"-limit=3", "-bogus"}));
  EXPECT_EQ(hook_runs, 0);  // settings are applied only from a whole, valid command line
  ASSERT_TRUE(fs.Parse({"-v=0"}));
  EXPECT_EQ(hook_runs, 1);
  EXPECT_TRUE(fs.IsSet("v"));  // given, even though equal to the default
  EXPECT_FALSE(fs.IsSet("endpoint"));
  ASSERT_NE(fs.Lookup("timeout"), nullptr);
  // Holds the text recorded at definition. The live value agrees with it at this point because no
  // parse has touched the timeout.
  EXPECT_EQ(fs.Lookup("timeout")->default_value, "30s");
  EXPECT_EQ(fs.Lookup("timeout")->value->String(), "30s");
  EXPECT_EQ(fs.Lookup("missing"), nullptr);
  ASSERT_TRUE(fs.Set("timeout", "1h"));
  EXPECT_EQ(vars.timeout, std::chrono::hours(1));
  // A number without a unit is not a duration, so the direct setter rejects it just as parsing
  // would.
  EXPECT_FALSE(fs.Set("timeout", "1"));
  EXPECT_EQ(fs.flags().front()->name, "endpoint");  // definition order kept
}

TEST(FlagSetTest, UsageMatchesGoPrintDefaults) {
  Vars vars;
  FlagSet fs("prog");
  vars.Define(fs);
  bool b = false;
  std::string file;
  // A one-letter bool has no argument name, which makes it the case whose help stays on the flag's
  // own line.
  fs.BoolVar(&b, "b", false, "short bool");
  // Covers two rules at once: the back-quoted word replaces the type name, and the text after the
  // newline gets the same indent as the first line.
  fs.StringVar(&file, "config", "", "read `file` for settings\nsecond line");
  // The flags come out sorted, not in definition order. Defaults of false, 0 and the empty string
  // are left out, while -1, true and 240 are shown.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -b\tshort bool\n"
            "  -config file\n"
            "    \tread file for settings\n"
            "    \tsecond line\n"
            "  -endpoint string\n"
            "    \tCSI Endpoint (default \"unix://tmp/csi.sock\")\n"
            "  -limit int\n"
            "    \ta limit (default -1)\n"
            "  -opt-in\n"
            "    \tOpt out with false (default true)\n"
            "  -period float\n"
            "    \tRefresh period in minutes (default 240)\n"
            "  -timeout duration\n"
            "    \tTimeout (default 30s)\n"
            "  -v int\n"
            "    \tlog level\n"
            "  -version\n"
            "    \tPrint the version and exit\n");
}

// ParseOrExit ends the process; each case runs in a forked child.
TEST(FlagSetExitTest, HelpExitsZeroWithUsage) {
  Vars vars;
  FlagSet fs("prog");
  vars.Define(fs);
  // The pattern is matched against standard error. Its anchor shows that no error line comes
  // before the usage, and "endpoint" comes first because the entries are sorted.
  EXPECT_EXIT(fs.ParseOrExit({"-h"}), ExitedWithCode(0), "^Usage of prog:\n  -endpoint string");
  EXPECT_EXIT(fs.ParseOrExit({"--help"}), ExitedWithCode(0), "Usage of prog:");
}

TEST(FlagSetExitTest, ErrorsExitTwoWithMessageThenUsage) {
  Vars vars;
  FlagSet fs("prog");
  vars.Define(fs);
  // Anchored at the start and running into the usage heading, so it fixes the order: message
  // first, then usage.
  EXPECT_EXIT(fs.ParseOrExit({"-x"}), ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of prog:\n");
  EXPECT_EXIT(fs.ParseOrExit({"-timeout=60"}), ExitedWithCode(2),
              "invalid value \"60\" for flag -timeout: parse error\nUsage of prog:");
}

TEST(FlagSetExitTest, SuccessReturnsRemainingArgs) {
  Vars vars;
  FlagSet fs("prog");
  vars.Define(fs);
  // The program name must be skipped; if it were parsed it would count as the first non-flag, and
  // "-v=5" would be returned unread.
  const char* argv[] = {"prog", "-v=5", "rest"};
  EXPECT_EQ(fs.ParseOrExit(3, argv), std::vector<std::string>{"rest"});
  EXPECT_EQ(vars.level, 5);
}

}  // namespace
}  // namespace vellomir::flags
