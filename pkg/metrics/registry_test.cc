// The registry's text is read back by the Prometheus project's own parser (Debian's
// python3-prometheus-client), so escaping and histogram layout are checked by a real reader.
#include "pkg/metrics/registry.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pkg/util/error.h"
#include "test/support/temp_dir.h"

namespace vellomir::metrics {
namespace {

using json = nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

// Every sample the parser reads: [name, labels, value].
constexpr const char* kParse = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        out.append([s.name, s.labels, s.value, family.type, family.documentation])
print(json.dumps(out))
)";

// Gives the reason to skip, or an empty string when the parser can be used. The interpreter is
// looked for first, so that its absence is not reported as a missing Python package.
std::string ParserMissing() {
  if (!std::filesystem::exists(kPython)) return std::string(kPython) + " is missing";
  if (std::system("/usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null") != 0) {
    return "python3-prometheus-client is missing; scripts/install-deps.sh installs it";
  }
  return "";
}

// Runs kParse over `text` in a child Python process and returns its output as a JSON array, one
// row per sample. Failing to start the command, a non-zero exit and output that is not JSON each
// become an error, so the caller can show the cause.
util::Result<json> ParseWithPrometheus(const std::string& text) {
  test::TempDir dir;
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the shell command below opens it.
  std::ofstream(dir.File("script.py")) << kParse;
  std::ofstream(dir.File("metrics.txt")) << text;
  const std::string command =
      fmt::format("{} {} < {} 2>&1", kPython, dir.File("script.py"), dir.File("metrics.txt"));
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return util::Failf("popen failed");
  std::string output;
  char buf[4096];
  // `buf` is not null-terminated, so exactly the `n` bytes read are appended; a count of 0 ends
  // the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  // An uncaught Python exception makes the exit status non-zero, and its traceback is in `output`
  // because the command sends stderr to stdout.
  if (::pclose(pipe) != 0) return util::Failf("the parser refused the text: {}", output);
  // With exceptions turned off, bad input gives a discarded value, which the next line turns into
  // an error.
  json parsed = json::parse(output, nullptr, false);
  if (parsed.is_discarded()) return util::Failf("not JSON: {}", output);
  return parsed;
}

TEST(RegistryTest, TextIsReadBackByThePrometheusParser) {
  if (std::string why = ParserMissing(); !why.empty()) GTEST_SKIP() << why;
  Registry registry;
  auto& calls =
      registry.Counters("test_calls_total", "Calls, by \\ method\nand code.", {"method", "code"});
  calls.With({"NodePublishVolume", "OK"}).Inc();
  calls.With({"NodePublishVolume", "OK"}).Inc(2);
  // A quote, a backslash and a line feed are the characters that must be escaped in a label value;
  // the help text above covers the backslash and line feed.
  calls.With({"odd \"name\"\\\nline", "Internal"}).Inc();
  registry.Gauges("test_slots", "Slots in use.").Get().Set(-3.5);
  const double bounds[] = {0.1, 1};
  auto& latency = registry.Histograms("test_seconds", "Latency.", {"op"}, bounds);
  // Buckets are cumulative: 0.05 and 0.1 give 2 at le 0.1, 0.5 and 1.0 raise it to 4 at le 1, and
  // 7.0 counts only towards +Inf, giving 5.
  for (double v : {0.05, 0.1, 0.5, 1.0, 7.0}) latency.With({"mount"}).Observe(v);

  auto parsed = ParseWithPrometheus(registry.Expose());
  ASSERT_TRUE(parsed) << parsed.error() << "\n" << registry.Expose();
  const json expected = json::parse(R"([
    ["test_calls_total", {"method": "NodePublishVolume", "code": "OK"}, 3.0, "counter",
     "Calls, by \\ method\nand code."],
    ["test_calls_total", {"method": "odd \"name\"\\\nline", "code": "Internal"}, 1.0, "counter",
     "Calls, by \\ method\nand code."],
    ["test_slots", {}, -3.5, "gauge", "Slots in use."],
    ["test_seconds_bucket", {"op": "mount", "le": "0.1"}, 2.0, "histogram", "Latency."],
    ["test_seconds_bucket", {"op": "mount", "le": "1.0"}, 4.0, "histogram", "Latency."],
    ["test_seconds_bucket", {"op": "mount", "le": "+Inf"}, 5.0, "histogram", "Latency."],
    ["test_seconds_sum", {"op": "mount"}, 8.65, "histogram", "Latency."],
    ["test_seconds_count", {"op": "mount"}, 5.0, "histogram", "Latency."]
  ])");
  // The parser spells counter samples without "_total" in older versions; compare loosely on
  // that one point and exactly on everything else.
  ASSERT_EQ(parsed->size(), expected.size()) << parsed->dump(1);
  for (size_t i = 0; i < expected.size(); ++i) {
    // A copy, so that accepted differences in spelling can be evened out before the exact
    // comparison at the end of the loop.
    json got = (*parsed)[i];
    std::string name = got[0];
    if (!name.ends_with("_total") && expected[i][0].get<std::string>().ends_with("_total")) {
      got[0] = name + "_total";
    }
    // The sum of the observations may differ from 8.65 in its last bits. Once it is found close
    // enough, the expected value replaces it, so that the exact comparison judges only the other
    // fields.
    if (got[2].is_number() && expected[i][2].is_number()) {
      EXPECT_NEAR(got[2].get<double>(), expected[i][2].get<double>(), 1e-9) << got.dump();
      got[2] = expected[i][2];
    }
    // A bucket bound may read back as "1" or "1.0".
    if (got[1].contains("le") && got[1]["le"] == "1") got[1]["le"] = "1.0";
    EXPECT_EQ(got, expected[i]);
  }
}

TEST(RegistryTest, SameNameGivesTheSameFamilyAndChildrenStay) {
  Registry registry;
  auto& first = registry.Counters("x_total", "X.", {"a"});
  // This reference is held while the loop below adds 99 more children, so it stays usable only if
  // growth does not move existing ones.
  Counter& child = first.With({"1"});
  auto& again = registry.Counters("x_total", "ignored", {"ignored"});
  EXPECT_EQ(&first, &again);
  // The pass with i = 1 reaches the existing child, hence its value of 1 below.
  for (int i = 0; i < 100; ++i) first.With({std::to_string(i)}).Inc();
  EXPECT_EQ(&child, &first.With({"1"})) << "a child moved when others were added";
  EXPECT_EQ(child.Value(), 1);
  EXPECT_THAT(registry.Expose(),
              ::testing::HasSubstr("# HELP x_total X.\n# TYPE x_total counter\n"));
}

// A value equal to a bound belongs to that bound's bucket: 0 and 1 give 2, 1.5 and 2 bring it to
// 4, and 2.5 lands in the final, unbounded bucket, for 5.
TEST(RegistryTest, HistogramBucketsAreUpperBoundsInclusive) {
  const double bounds[] = {1, 2};
  Histogram h(bounds);
  for (double v : {0.0, 1.0, 1.5, 2.0, 2.5}) h.Observe(v);
  Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 4, 5}));
  EXPECT_EQ(s.count, 5u);
  EXPECT_DOUBLE_EQ(s.sum, 7.0);
}

}  // namespace
}  // namespace vellomir::metrics
