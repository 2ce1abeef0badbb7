/*
 * Tests the proc parsers on fixed texts, then the whole path from registration to exposed text,
 * first on a proc tree built in a temporary directory and last on the real /proc. Samples turns
 * the exposed text back into a map from metric name to value, so a test can compare numbers and
 * also notice missing samples. Values are read during Expose, so a test that changes a file or
 * opens a descriptor has to call Expose again to see the effect.
 */
#include "pkg/metrics/process_metrics.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/util/posix.h"
#include "test/support/temp_dir.h"

namespace vellomir::metrics {
namespace {

using ::testing::HasSubstr;

// A /proc/PID/stat line with a command name that holds spaces and parentheses, as a renamed
// thread or a hostile executable name can: utime 250, stime 50, starttime 1000, vsize
// 123456789, rss 300 pages.
constexpr const char* kStat =
    "4242 (vell (o) mir) S 1 4242 4242 0 -1 4194560 3186 0 0 0 250 50 0 0 20 0 9 0 1000 "
    "123456789 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

// 250 + 50 ticks at 100 per second are 3 seconds, and 1000 ticks put the start 10 seconds after
// boot. A parser that ended the command name at the first ')' would take "mir)" as field 3 and
// read every later field one place off.
TEST(ProcessMetricsTest, ParsesProcessStat) {
  auto stat = ParseProcessStat(kStat, 1'700'000'000, 100, 4096);
  ASSERT_TRUE(stat) << stat.error();
  EXPECT_DOUBLE_EQ(stat->cpuSeconds, 3.0);
  EXPECT_DOUBLE_EQ(stat->virtualBytes, 123456789);
  EXPECT_DOUBLE_EQ(stat->residentBytes, 300 * 4096);
  EXPECT_DOUBLE_EQ(stat->startTimeSeconds, 1'700'000'010);
}

TEST(ProcessMetricsTest, MalformedFilesAreErrorsThatSayWhatIsWrong) {
  const std::string stat = kStat;
  // Ends just before vsize, which leaves fields 3 to 22: the 20 words that the error message below
  // counts.
  const std::string cut = stat.substr(0, stat.find(" 123456789"));
  struct Case {
    const char* name;
    // A plain function pointer gives the three parsers one signature, so the lambdas assigned to
    // it must not capture anything.
    util::Result<double> (*parse)(const std::string&);
    std::string text;
    const char* error;
  };
  // The CPU time is returned only to fit the common signature; these cases check the error alone.
  const auto cpu = [](const std::string& text) -> util::Result<double> {
    auto parsed = ParseProcessStat(text, 0, 100, 4096);
    if (!parsed) return util::Fail(parsed.error());
    return parsed->cpuSeconds;
  };
  const auto boot = [](const std::string& text) { return ParseBootTime(text); };
  const auto files = [](const std::string& text) { return ParseMaxOpenFiles(text); };
  // Each edit works on a fresh copy of kStat, where positions found in `stat` hold because the
  // text is the same. The five characters replaced are the number with the space on each side, so
  // the word count stays right and only the number parser can object.
  const Case cases[] = {
      {"stat: no command name", cpu, "4242 vellomir S 1", "no command name in parentheses"},
      {"stat: cut short", cpu, cut, "20 fields after the command name, at least 22 expected"},
      {"stat: letters for a number", cpu, std::string(kStat).replace(stat.find(" 250 "), 5, " x5 "),
       "utime: strconv.ParseInt: parsing \"x5\": invalid syntax"},
      {"stat: negative", cpu, std::string(kStat).replace(stat.find(" 300 "), 5, " -3 "),
       "rss: -3 is negative"},
      {"stat: empty", cpu, "", "no command name in parentheses"},
      {"boot time: none", boot, "cpu  1 2 3\nintr 5\n", "no btime line"},
      {"boot time: two values", boot, "btime 1 2\n", "btime: one value expected, found 2"},
      {"open files: no line", files, "Max processes 10 10 processes\n", "no Max open files line"},
      {"open files: no value", files, "Max open files\n", "Max open files: no soft limit"},
      {"open files: not a number", files, "Max open files   lots  lots  files\n",
       "Max open files: strconv.ParseInt: parsing \"lots\": invalid syntax"},
  };
  // A case that parses by mistake ends the test here, because there would be no error to read; a
  // wrong message only marks its case as failed and the loop goes on.
  for (const Case& c : cases) {
    auto result = c.parse(c.text);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
  }
}

TEST(ProcessMetricsTest, ParsesBootTimeAndOpenFileLimits) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nbtime 1700000000\nprocesses 7\n").value(), 1700000000);
  // The soft and hard limits differ, so reading the wrong column would show, and the line before
  // it also begins with "Max".
  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max processes             94633                94633                processes \n"
      "Max open files            1024                 524288               files     \n";
  EXPECT_EQ(ParseMaxOpenFiles(limits).value(), 1024);
  EXPECT_TRUE(std::isinf(
      ParseMaxOpenFiles("Max open files            unlimited            unlimited  files\n")
          .value()));
}

// The value of each unlabelled sample in an exposition.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Skips the HELP and TYPE lines, which begin with '#'.
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the first space works only without labels, since a label value may contain
    // spaces.
    const size_t space = line.find(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// A proc tree of files as the kernel writes them, so the conversion to base units is exact.
TEST(ProcessMetricsTest, ScrapeConvertsProcFilesToBaseUnits) {
  test::TempDir proc;
  // std::ofstream creates no directories, so the tree must exist before the files are written.
  std::filesystem::create_directories(proc.File("self/fd"));
  std::ofstream(proc.File("self/stat")) << kStat;
  std::ofstream(proc.File("stat")) << "cpu  1 2 3\nbtime 1700000000\n";
  std::ofstream(proc.File("self/limits")) << "Max open files            4096   8192   files\n";
  // The names leave a gap, so the expected 4 shows that entries are counted and not derived from
  // the highest number.
  for (const char* fd : {"0", "1", "2", "7"})
    std::ofstream(proc.File(std::string("self/fd/") + fd));
  Registry registry;
  RegisterProcessMetrics(registry, proc.path());

  const std::string text = registry.Expose();
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE process_open_fds gauge\n"));
  // The registered callbacks ask sysconf for the tick rate and page size, so the expected values
  // must use the same system's numbers; at 100 ticks the CPU time is 3.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::map<std::string, double> expected = {
      {"process_cpu_seconds_total", 300 / ticks},
      {"process_resident_memory_bytes", 300.0 * static_cast<double>(::sysconf(_SC_PAGESIZE))},
      {"process_virtual_memory_bytes", 123456789},
      {"process_open_fds", 4},
      {"process_max_fds", 4096},
      {"process_start_time_seconds", 1700000000 + 1000 / ticks},
  };
  EXPECT_EQ(Samples(text), expected) << text;
}

// A file that cannot be parsed takes its own families' samples out of the scrape, nothing
// else; the scrape is read again each time, so the samples come back with the file.
TEST(ProcessMetricsTest, UnreadableFileLeavesOnlyItsFamiliesEmpty) {
  test::TempDir proc;
  std::filesystem::create_directories(proc.File("self/fd"));
  // Without a ')' the text fails to parse, which removes four samples. The empty fd directory
  // still gives a sample of 0, which is not the same as having none.
  std::ofstream(proc.File("self/stat")) << "garbage";
  std::ofstream(proc.File("stat")) << "btime 1700000000\n";
  std::ofstream(proc.File("self/limits")) << "Max open files  64  64  files\n";
  Registry registry;
  RegisterProcessMetrics(registry, proc.path());

  std::map<std::string, double> samples = Samples(registry.Expose());
  EXPECT_EQ(samples,
            (std::map<std::string, double>{{"process_open_fds", 0}, {"process_max_fds", 64}}));
  // Opening the stream truncates the old text, and the temporary closes at the end of the
  // statement, so the new content is on file before the next Expose.
  std::ofstream(proc.File("self/stat")) << kStat;
  samples = Samples(registry.Expose());
  // Checked before the lookup by operator[], which would add a missing name with the value 0 and
  // change the size.
  EXPECT_EQ(samples.size(), 6u);
  EXPECT_EQ(samples["process_virtual_memory_bytes"], 123456789);
}

// The real /proc/self of this test process, compared with what the process knows of itself.
TEST(ProcessMetricsTest, ReadsThisProcess) {
  Registry registry;
  RegisterProcessMetrics(registry);
  std::map<std::string, double> before = Samples(registry.Expose());
  ASSERT_EQ(before.size(), 6u) << registry.Expose();

  std::vector<util::UniqueFd> opened;
  for (int i = 0; i < 3; ++i) opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::map<std::string, double> after = Samples(registry.Expose());
  // Compares the difference because the process may hold other descriptors; the one that lists the
  // directory is in both counts and cancels out.
  EXPECT_EQ(after["process_open_fds"], before["process_open_fds"] + 3);

  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(after["process_max_fds"], static_cast<double>(files.rlim_cur));

  // Resident memory within the virtual size; a start between a day ago and now.
  EXPECT_GT(after["process_resident_memory_bytes"], 0);
  EXPECT_LT(after["process_resident_memory_bytes"], after["process_virtual_memory_bytes"]);
  const double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of the current second while the start time can have one, hence the
  // extra second.
  EXPECT_LE(after["process_start_time_seconds"], now + 1);
  EXPECT_GT(after["process_start_time_seconds"], now - 86400);

  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Cannot be exact: the scrape came before getrusage, and the proc file counts in whole clock
  // ticks.
  EXPECT_NEAR(after["process_cpu_seconds_total"], cpu, 0.1);
}

}  // namespace
}  // namespace vellomir::metrics
