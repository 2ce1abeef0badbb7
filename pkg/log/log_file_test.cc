/*
 * Drives the log files from the outside: each test sets flags with Configure, logs through the
 * ordinary macros and then reads back the files and, where it matters, standard error. The files
 * live in a temporary directory made for each test and removed after it. Since lines are written
 * without a buffer, a test can read a file while the logger still has it open. Between them the
 * tests cover the routing by severity, rotation, concurrent writers and the fallback when no file
 * can be opened.
 */
#include "pkg/log/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/log/test_support.h"

namespace vellomir::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class LogFileTest : public LoggerFlagsTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vellomir_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    LoggerFlagsTest::TearDown();  // closes the files before they are removed
    fs::remove_all(dir_);
  }

  // A file that cannot be opened reads as an empty string.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Goes through the program.SEVERITY link, because the real file name holds a time and a pid.
  std::string SeverityFile(const char* severity) const {
    return Read(dir_ / (std::string(program_invocation_short_name) + "." + severity));
  }

  fs::path dir_;
};

TEST_F(LogFileTest, SeverityFilesAndStderrThreshold) {
  // The threshold is inclusive: WARNING (1) lets warnings and errors through to standard error and
  // holds back info (0).
  Configure({"-logtostderr=false", "-log_dir=" + dir_.string(), "-stderrthreshold=WARNING"});
  ::testing::internal::CaptureStderr();
  LOG_INFO("info line");
  LOG_WARNING("warning line");
  LOG_ERROR("error line");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, Not(HasSubstr("info line")));
  EXPECT_THAT(err, HasSubstr("warning line"));
  EXPECT_THAT(err, HasSubstr("error line"));

  // The INFO file collects all three lines, as each line is also written to the files of the lower
  // severities.
  const std::string info = SeverityFile("INFO");
  EXPECT_THAT(info, HasSubstr("Log file created at: "));
  EXPECT_THAT(info, HasSubstr("info line"));
  EXPECT_THAT(info, HasSubstr("warning line"));
  EXPECT_THAT(info, HasSubstr("error line"));
  const std::string warning = SeverityFile("WARNING");
  EXPECT_THAT(warning, Not(HasSubstr("info line")));
  EXPECT_THAT(warning, HasSubstr("error line"));
  EXPECT_THAT(SeverityFile("ERROR"), Not(HasSubstr("warning line")));
  // The link points at a file named program.host.user.log.SEVERITY.date-time.pid.
  const std::string target =
      fs::read_symlink(dir_ / (std::string(program_invocation_short_name) + ".INFO"));
  // The whole name has to match, so it must end in the pid; a numbered suffix, used when the name
  // is already taken, would fail here.
  EXPECT_TRUE(std::regex_match(
      target, std::regex(std::string(program_invocation_short_name) +
                         R"(\.[^.]+\.[^.]+\.log\.INFO\.\d{8}-\d{6}\.)" + std::to_string(getpid()))))
      << target;
}

TEST_F(LogFileTest, OneOutputAlsoToStderrWithoutFileHeaders) {
  // Without -alsologtostderr the info line would stay off standard error, being below the default
  // threshold of error (2).
  Configure({"-logtostderr=false", "-log_dir=" + dir_.string(), "-one_output", "-alsologtostderr",
             "-skip_log_headers"});
  ::testing::internal::CaptureStderr();
  LOG_INFO("info line");
  LOG_ERROR("error line");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("info line"));
  const std::string info = SeverityFile("INFO");
  EXPECT_THAT(info, Not(HasSubstr("Log file created at")));
  // With -one_output the error line is no longer copied down into the INFO file.
  EXPECT_THAT(info, Not(HasSubstr("error line")));
  EXPECT_THAT(SeverityFile("ERROR"), HasSubstr("error line"));
}

// The limit is given in megabytes, so 1 means 1048576 bytes. At about 160 bytes a line, some 6,600
// lines fill a file, and 8000 lines rotate once. A second rotation would replace the ".1" file and
// lose the oldest lines, so keep kLines well under twice that number.
TEST_F(LogFileTest, LogFileRotatesAtMaxSizeKeepingThePreviousFile) {
  const fs::path file = dir_ / "driver.log";
  Configure({"-logtostderr=false", "-log_file=" + file.string(), "-log_file_max_size=1"});
  const std::string filler(100, 'x');
  constexpr int kLines = 8000;  // lines of about 160 bytes, 1.3 MB: one rotation
  for (int i = 0; i < kLines; ++i) LOG_INFO("{} {}", i, filler);
  ASSERT_TRUE(fs::exists(file.string() + ".1"));
  // Strictly less, because a line that would bring the file to exactly the limit already causes a
  // rotation.
  EXPECT_LT(fs::file_size(file), 1024u * 1024u);
  EXPECT_LT(fs::file_size(file.string() + ".1"), 1024u * 1024u);
  const std::string old = Read(file.string() + ".1");
  const std::string current = Read(file);
  // Compared without matchers: a failure would otherwise print megabytes.
  EXPECT_NE(old.find("] 0 x"), std::string::npos);
  // The first line must be in the renamed file and the last in the current one. "] " before the
  // number and " x" after it keep 0 from matching inside a longer number.
  EXPECT_NE(current.find("] " + std::to_string(kLines - 1) + " x"), std::string::npos);
  const auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  // 8000 lines and two headers of four lines make 8008 newlines, so a line lost at the rotation
  // shows up here.
  EXPECT_EQ(count(old) + count(current), kLines + 2 * 4);  // every line, plus two file headers
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleave) {
  const fs::path file = dir_ / "driver.log";
  Configure({"-logtostderr=false", "-log_file=" + file.string(), "-skip_log_headers"});
  constexpr int kThreads = 8, kLines = 500;
  {
    // The jthreads join when this block ends, so every line is written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          LOG_INFO("thread {} line {} {}", t, i, std::string(200, 'a' + t));
      });
    }
  }
  std::ifstream in(file);
  // Each thread repeats its own letter 200 times, thread 0 'a' up to thread 7 'h'. The pattern
  // takes one letter and 199 repeats of it, so text from another thread inside a line breaks the
  // match.
  const std::regex line_re(
      R"(I\d{4} [\d:.]{15} +\d+ log_file_test\.cc:\d+\] thread (\d) line \d+ ([a-h])\2{199})");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_TRUE(std::regex_match(line, line_re)) << line;
  }
  // 8 threads with 500 lines each give 4000; -skip_log_headers keeps header lines out of this
  // count.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(LogFileTest, UnwritableDirectoryFallsBackToStderr) {
  // The "missing" directory is never created, so opening the file fails. The FATAL threshold keeps
  // info lines off standard error, which leaves the fallback as the only way for this one to get
  // there.
  Configure(
      {"-logtostderr=false", "-log_dir=" + (dir_ / "missing").string(), "-stderrthreshold=FATAL"});
  ::testing::internal::CaptureStderr();
  LOG_INFO("not lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("log: cannot open log file"));
  // The line itself follows the reason, complete with its header and newline.
  EXPECT_THAT(err, HasSubstr("] not lost\n"));
}

}  // namespace
}  // namespace vellomir::log
