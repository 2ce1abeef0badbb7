/*
 * Drives the logging macros and checks the finished lines: header layout, verbosity, structured
 * pairs, backtraces and fatal exit. A LogCapture usually takes the place of standard error, and
 * Configure applies flags to the global logger in mid-test. The fixture's TearDown parses an empty
 * command line after each test, so flag settings don't leak into the next one.
 */
#include "pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "pkg/log/test_support.h"
#include "pkg/log/testing.h"

namespace vellomir::log {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

using LogTest = LoggerFlagsTest;

// ECMAScript syntax, where "." stops at a line break and \n means one.
bool Matches(const std::string& text, const char* pattern) {
  // regex_match must cover the whole text, so anything extra, such as a second line break, makes
  // it fail.
  return std::regex_match(text, std::regex(pattern));
}

TEST_F(LogTest, HeaderHasKlogLayout) {
  LogCapture capture;
  LOG_WARNING("disk {} is {}% full", "sda", 93);
  // Has to stay directly below the LOG_WARNING call, whose line number it works out.
  const int line = __LINE__ - 1;
  LOG_INFO("ends with newline\n");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, Severity::kWarning);
  // Letter, MMDD, time with microseconds, pid in 7 columns, base name and line.
  const std::regex header(R"(W(\d\d)(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) ( {0,6}\d{1,7}) )"
                          R"(log_test\.cc:(\d+)\] disk sda is 93% full\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0].text, m, header)) << lines[0].text;
  // The pattern alone would also accept a shorter field, so the width is checked here: pid 1234
  // must come as three spaces and four digits.
  EXPECT_EQ(m[7].str().size(), 7u);
  // std::stoi skips the padding spaces.
  EXPECT_EQ(std::stoi(m[7].str()), getpid());
  EXPECT_EQ(std::stoi(m[8].str()), line);
  time_t now = time(nullptr);
  tm t;
  localtime_r(&now, &t);
  EXPECT_EQ(std::stoi(m[1].str()), t.tm_mon + 1);  // local time, as klog
  // The message already ended in a line break; this shows that no second one is added.
  EXPECT_TRUE(Matches(lines[1].text, R"(I.*\] ends with newline\n)")) << lines[1].text;
}

// Uses no LogCapture, since that would take the lines away from standard error.
TEST_F(LogTest, DefaultOutputIsStandardErrorOnly) {
  ::testing::internal::CaptureStderr();
  LOG_INFO("to stderr {}", 1);
  LOG_ERROR("and this {}", 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Matches(err, R"(I.*\] to stderr 1\nE.*\] and this 2\n)")) << err;
}

TEST_F(LogTest, HeaderFlags) {
  LogCapture capture;
  Configure({"-add_dir_header"});
  LOG_INFO("a");
  // Each Configure call starts from the defaults, so add_dir_header is off again here. The capture
  // stays in place across both calls.
  Configure({"-skip_headers"});
  LOG_INFO("b");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The leading space shows that only the last directory is added: "log/", not "pkg/log/".
  EXPECT_THAT(lines[0].text, HasSubstr(" log/log_test.cc:"));
  EXPECT_EQ(lines[1].text, "b\n");
}

// Counts calls to Counted, to reveal whether a macro evaluated its arguments.
int evaluations = 0;
int Counted(int v) {
  ++evaluations;
  return v;
}

TEST_F(LogTest, VerbosityGatesVlogWithoutEvaluatingArguments) {
  LogCapture capture;
  // Returns the level that was in force, which is put back below.
  const int previous = SetVerbosityForTesting(2);
  evaluations = 0;
  VLOG(2, "level two {}", Counted(2));
  VLOG(3, "level three {}", Counted(3));
  // Only the level 2 call ran Counted; at verbosity 2 the level 3 call skips its arguments as well
  // as its output.
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(SetVerbosityForTesting(previous), 2);
  VLOG(1, "after reset");
  EXPECT_EQ(capture.Count("level two 2"), 1u);
  EXPECT_EQ(capture.Count("level three"), 0u);
  EXPECT_EQ(capture.Count("after reset"), 0u);
}

TEST_F(LogTest, VmoduleRaisesVerbosityForMatchingFiles) {
  LogCapture capture;
  // The pattern is compared with the file name without its extension: "log_te?t" matches
  // "log_test", so level 3 is written and level 4 is not.
  Configure({"-vmodule=other=9,log_te?t=3"});
  VLOG(3, "matched");
  VLOG(4, "too verbose");
  // No pattern matches this file now, so the global level 1 decides.
  Configure({"-vmodule=other=9", "-v=1"});
  VLOG(1, "global");
  VLOG(2, "not this file");
  // The higher of the two levels wins: with v at 5 and a match at 1, level 5 is still written.
  Configure({"-v=5", "-vmodule=log_test=1"});
  VLOG(5, "vmodule never lowers v");
  EXPECT_EQ(capture.Count("matched"), 1u);
  EXPECT_EQ(capture.Count("too verbose"), 0u);
  EXPECT_EQ(capture.Count("global"), 1u);
  EXPECT_EQ(capture.Count("not this file"), 0u);
  EXPECT_EQ(capture.Count("vmodule never lowers v"), 1u);
}

TEST_F(LogTest, StructuredLines) {
  LogCapture capture;
  LOG_INFOS("Removed taint(s) from local node", "node", std::string("node-1"), "count", 2);
  LOG_ERRORS(util::Error("node \"n\" not found"), "Unexpected failure", "attempt", 3);
  SetVerbosityForTesting(4);
  VLOGS(4, "Queued taint for removal", "key", "efs/agent-not-ready", "effect", "NoSchedule");
  // Back at 0, the next call writes nothing, which is why three lines are expected below.
  SetVerbosityForTesting(0);
  VLOGS(4, "hidden");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(Matches(lines[0].text,
                      R"(I.*\] msg="Removed taint\(s\) from local node" node="node-1" count=2\n)"))
      << lines[0].text;
  EXPECT_EQ(lines[1].severity, Severity::kError);
  // The error comes right after the message and before the caller's pairs, with its inner quotes
  // escaped.
  EXPECT_TRUE(Matches(lines[1].text, R"(E.*\] msg="Unexpected failure" err="node \\"n\\" )"
                                     R"(not found" attempt=3\n)"))
      << lines[1].text;
  EXPECT_THAT(lines[2].text, HasSubstr(R"(key="efs/agent-not-ready" effect="NoSchedule")"));
}

TEST_F(LogTest, BacktraceAtLocation) {
  LogCapture capture;
  // Names the line just below, so the first LOG_INFO must stay directly under this one.
  Configure({"-log_backtrace_at=log_test.cc:" + std::to_string(__LINE__ + 1)});
  LOG_INFO("here");
  LOG_INFO("not here");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The backtrace belongs to the same captured entry as its message, so the count above is still
  // two.
  EXPECT_THAT(lines[0].text, HasSubstr("] here\nbacktrace:\n"));
  EXPECT_THAT(lines[1].text, Not(HasSubstr("backtrace")));
}

TEST_F(LogTest, SinkGuardRestoresPreviousSink) {
  LogCapture outer;
  {
    LogCapture inner;
    LOG_INFO("inner line");
    EXPECT_EQ(inner.Count("inner line"), 1u);
  }
  LOG_INFO("outer line");
  // The inner capture replaced the outer one instead of adding to it, so the outer never saw this
  // line.
  EXPECT_EQ(outer.Count("inner line"), 0u);
  EXPECT_EQ(outer.Count("outer line"), 1u);
}

// EXPECT_EXIT runs its statement in a child process, so the fatal exit doesn't end the test run,
// and compares the child's standard error with the pattern. GoogleTest runs suites named with
// "DeathTest" first.
TEST(LogDeathTest, FatalWritesAndExits255) {
  EXPECT_EXIT(LOG_FATAL("cannot go on: {}", "boom"), ExitedWithCode(255),
              "F[0-9]{4} [0-9:.]+ +[0-9]+ log_test\\.cc:[0-9]+\\] cannot go on: boom");
  // The capture takes the line away from standard error, so the empty pattern accepts any output
  // and only the exit code counts.
  EXPECT_EXIT(
      {
        LogCapture capture;  // the sink sees it too, and the process still ends
        LOG_FATAL("in sink");
      },
      ExitedWithCode(255), "");
}

}  // namespace
}  // namespace vellomir::log
