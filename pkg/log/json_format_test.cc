// -logging-format=json: every line is one JSON object that a real parser reads, carrying what
// the text line carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "pkg/log/log.h"
#include "pkg/log/test_support.h"
#include "pkg/log/testing.h"
#include "pkg/util/error.h"

namespace vellomir::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

using JsonFormatTest = LoggerFlagsTest;

// Reads the clock the logger stamps "ts" from, gettimeofday, and drops the microseconds: 1000.9 ms
// becomes 1000. A reading taken just before a log call is thus at or below that line's stamp, but
// one taken just after can fall short of it by under a millisecond.
int64_t NowMillis() {
  timeval now;
  gettimeofday(&now, nullptr);
  return int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// One log call with what it should give in both formats. `log` runs twice from the same source
// line, so the text and the JSON output must name the same caller.
struct Case {
  const char* name;
  std::function<void()> log;  // writes one line
  Severity severity;
  const char* text;  // the text line after its header
  json object;       // the JSON line's members besides ts and caller
};

TEST_F(JsonFormatTest, LinesCarryTheTextLinesFields) {
  // Covers the text pass that runs before the loop's first Configure; later passes get level 4
  // from the -v=4 given there.
  ScopedVerbosity verbosity(4);
  // 0xe9 opens a three-byte UTF-8 sequence that never continues. The text line shows it as the
  // escape \xe9, while the JSON line carries U+FFFD (bytes ef bf bd) in its place so that it stays
  // valid UTF-8.
  const std::string badUtf8 = "caf\xe9";
  const Case cases[] = {
      {"info",
       [] { LOG_INFO("Registering {} Server", "Node"); },
       Severity::kInfo,
       "Registering Node Server\n",
       {{"msg", "Registering Node Server"}, {"v", 0}}},
      {"vlog",
       [] { VLOG(4, "limit is {}", 12); },
       Severity::kInfo,
       "limit is 12\n",
       {{"msg", "limit is 12"}, {"v", 4}}},
      {"error",
       [] { LOG_ERROR("GRPC error: {}", "rpc \"x\"\nfailed"); },
       Severity::kError,
       "GRPC error: rpc \"x\"\nfailed\n",
       {{"msg", "GRPC error: rpc \"x\"\nfailed"}, {"v", 0}, {"severity", "error"}}},
      {"warning",
       [] { LOG_WARNING("careful"); },
       Severity::kWarning,
       "careful\n",
       {{"msg", "careful"}, {"v", 0}, {"severity", "warning"}}},
      {"structured",
       [] { LOG_INFOS("Removed taint(s)", "node", std::string("n-1"), "count", 2, "ok", true); },
       Severity::kInfo,
       "msg=\"Removed taint(s)\" node=\"n-1\" count=2 ok=true\n",
       {{"msg", "Removed taint(s)"}, {"v", 0}, {"node", "n-1"}, {"count", 2}, {"ok", true}}},
      {"structured error",
       [] { LOG_ERRORS(util::Error("node \"n\" not found"), "Unexpected failure", "attempt", 3); },
       Severity::kError,
       "msg=\"Unexpected failure\" err=\"node \\\"n\\\" not found\" attempt=3\n",
       {{"msg", "Unexpected failure"},
        {"v", 0},
        {"severity", "error"},
        {"err", "node \"n\" not found"},
        {"attempt", 3}}},
      {"structured vlog with a multi-line value and a key without value",
       [] { VLOGS(2, "Queued", "value", "a\nb", "dangling"); },
       Severity::kInfo,
       "msg=\"Queued\" value=<\n\ta\n\tb\n > dangling=\"(MISSING)\"\n",
       {{"msg", "Queued"}, {"v", 2}, {"value", "a\nb"}, {"dangling", "(MISSING)"}}},
      {"bytes that are not UTF-8",
       [&badUtf8] { LOG_INFOS("odd", "name", badUtf8); },
       Severity::kInfo,
       "msg=\"odd\" name=\"caf\\xe9\"\n",
       {{"msg", "odd"}, {"v", 0}, {"name", "caf\xef\xbf\xbd"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture text;
    c.log();
    // Applying a configuration overwrites the verbosity, so -v=4 has to be repeated here or the
    // VLOG(4) case would write nothing.
    Configure({"-logging-format=json", "-v=4"});
    LogCapture jsonCapture;
    const int64_t before = NowMillis();
    c.log();
    const int64_t after = NowMillis();
    // Back to text before the next case, whose first pass relies on it.
    Configure({"-v=4"});

    auto textLines = text.Lines();
    ASSERT_EQ(textLines.size(), 1u);
    std::smatch header;
    // The caller is read from the text line instead of being spelled out, so cases can move within
    // the file without breaking the test.
    ASSERT_TRUE(std::regex_search(textLines[0].text, header,
                                  std::regex(R"( (json_format_test\.cc:[0-9]+)\] )")))
        << textLines[0].text;
    const std::string caller = header[1];
    EXPECT_THAT(textLines[0].text, HasSubstr(" " + caller + "] " + c.text));
    EXPECT_EQ(textLines[0].severity, c.severity);

    auto jsonLines = jsonCapture.Lines();
    ASSERT_EQ(jsonLines.size(), 1u);
    const std::string& line = jsonLines[0].text;
    EXPECT_EQ(jsonLines[0].severity, c.severity);
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    // The first newline must be the last byte. A raw line break inside a value, such as "a\nb",
    // would spread the object over two lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one object per line: " << line;
    // With exceptions off, a malformed line yields a discarded value, so the assertion below can
    // print the line.
    json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    ASSERT_TRUE(parsed.contains("ts") && parsed["ts"].is_number()) << line;
    const double ts = parsed["ts"].get<double>();
    EXPECT_GE(ts, double(before));
    // The extra millisecond makes up for the truncation: a stamp of 1000.7 followed by a reading
    // of 1000.9, cut to 1000, passes only against 1001.
    EXPECT_LE(ts, double(after + 1));
    EXPECT_EQ(parsed["caller"], caller);
    parsed.erase("ts");
    parsed.erase("caller");
    // Comparing whole objects catches an unexpected member as well as a missing one, for instance
    // a "severity" on an info line. Member order plays no part.
    EXPECT_EQ(parsed, c.object) << line;
  }
}

// Filtering happens before the format is chosen, so at -v=2 both the plain and the structured
// level 3 calls are dropped.
TEST_F(JsonFormatTest, VerbosityAndSeveritiesFilterAsInText) {
  LogCapture capture;
  Configure({"-logging-format=json", "-v=2"});
  VLOG(2, "shown");
  VLOG(3, "hidden");
  VLOGS(3, "hidden too", "k", 1);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Looks at the raw text, which also pins "v" right behind "msg", something the parsed comparison
  // above cannot see.
  EXPECT_THAT(lines[0].text, HasSubstr(R"("msg":"shown","v":2)"));
}

// The format is looked up on each log call, so one capture sees it change from line to line.
TEST_F(JsonFormatTest, TextStaysTheDefaultAndComesBack) {
  LogCapture capture;
  LOG_INFO("plain");
  Configure({"-logging-format=json"});
  LOG_INFO("object");
  Configure({"-logging-format=text"});
  LOG_INFO("plain again");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0].text, HasSubstr("] plain\n"));
  EXPECT_THAT(lines[1].text, HasSubstr(R"("msg":"object")"));
  EXPECT_THAT(lines[2].text, HasSubstr("] plain again\n"));
  EXPECT_THAT(lines[2].text, Not(HasSubstr("{")));
}

}  // namespace
}  // namespace vellomir::log
