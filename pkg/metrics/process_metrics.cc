/*
 * Turns text files under a proc root into six Prometheus samples, with all reading done when the
 * registry is exposed and none at registration. RegisterProcessMetrics gives the registry one
 * ReadFamily per metric; Registry::Expose calls its Write, which runs a callback that reads the
 * file and passes the text to a parser. The parsers see only text and numbers, so they work
 * without a real /proc. Along this path a read or parse error becomes an empty optional, and Write
 * then adds no sample. Nothing is cached: the four families that come from the stat files each
 * read them again, so their values can be from slightly different moments.
 */
#include "pkg/metrics/process_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/util/parse.h"
#include "pkg/util/read_file.h"
#include "pkg/util/strings.h"

namespace vellomir::metrics {
namespace {

// Fields of /proc/PID/stat, counted from 1 as proc(5) counts them.
constexpr size_t kUtime = 14, kStime = 15, kStartTime = 22, kVsize = 23, kRss = 24;

// The whitespace-separated words of `text`.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    // Trailing whitespace leaves nothing after the skip, so start equals i and no empty word is
    // added. The words are views into `text`, which must outlive them.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The double is exact up to 2^53; larger integers are rounded to the nearest value a double can
// hold.
util::Result<double> NonNegative(std::string_view word, std::string_view what) {
  auto value = util::ParseInt64(word);
  if (!value) return util::Failf("{}: {}", what, value.error());
  if (*value < 0) return util::Failf("{}: {} is negative", what, *value);
  return static_cast<double>(*value);
}

// A family of one sample whose value is read when the registry is exposed.
class ReadFamily final : public FamilyBase {
 public:
  using Read = std::function<std::optional<double>()>;
  ReadFamily(std::string name, std::string help, Type type, Read read)
      : FamilyBase(std::move(name), std::move(help), {}, type), read_(std::move(read)) {}

  // Runs with the registry's lock held, so a read callback must not use the same registry: its
  // mutex is not recursive and the scrape would hang. The HELP and TYPE lines are already written
  // by then and stay even when there is no value.
  void Write(std::string& out) const override {
    const std::optional<double> value = read_();
    if (!value) return;
    out += name();
    out += ' ';
    internal::AppendValue(out, *value);
    out += '\n';
  }

 private:
  const Read read_;
};

// Both files must be readable and valid even for a value that needs only one of them: without a
// btime line, the CPU and memory samples are dropped along with the start time.
std::optional<ProcessStat> ReadProcessStat(const std::string& procRoot) {
  auto stat = util::ReadFile(procRoot + "/self/stat");
  auto system = util::ReadFile(procRoot + "/stat");
  if (!stat || !system) return std::nullopt;
  auto boot = ParseBootTime(*system);
  if (!boot) return std::nullopt;
  // sysconf returns -1 when it fails, which ParseProcessStat refuses, so a failed query gives no
  // sample instead of a negative one.
  auto parsed = ParseProcessStat(*stat, *boot, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Entries of the process's descriptor directory. As in the other client libraries, the
// descriptor that lists the directory is counted too.
std::optional<double> CountOpenFds(const std::string& procRoot) {
  DIR* dir = ::opendir((procRoot + "/self/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  // readdir returns null both at the end and on an error, and sets errno only for the error, so
  // errno has to be zero before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  // Saved before closedir, which may change errno itself.
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return count;
}

}  // namespace

util::Result<ProcessStat> ParseProcessStat(std::string_view stat, double bootTimeSeconds,
                                           long ticksPerSecond, long pageSize) {
  if (ticksPerSecond <= 0 || pageSize <= 0) {
    return util::Failf("clock ticks ({}) and page size ({}) must be positive", ticksPerSecond,
                       pageSize);
  }
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself;
  // only the last ')' ends it.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return util::Failf("no command name in parentheses");
  const std::vector<std::string_view> rest = Words(stat.substr(close + 1));
  // rest[0] is field 3 (the state).
  const auto field = [&](size_t number) -> std::string_view { return rest[number - 3]; };
  // Fields 3 to 24 make 22 words, so kRss - 2 is the least that lets field(kRss) read rest[21].
  // This check must come before every call of field, which indexes without a bounds check.
  if (rest.size() < kRss - 2) {
    return util::Failf("{} fields after the command name, at least {} expected", rest.size(),
                       kRss - 2);
  }
  auto utime = NonNegative(field(kUtime), "utime");
  if (!utime) return util::Fail(utime.error());
  auto stime = NonNegative(field(kStime), "stime");
  if (!stime) return util::Fail(stime.error());
  auto start = NonNegative(field(kStartTime), "starttime");
  if (!start) return util::Fail(start.error());
  auto vsize = NonNegative(field(kVsize), "vsize");
  if (!vsize) return util::Fail(vsize.error());
  auto rss = NonNegative(field(kRss), "rss");
  if (!rss) return util::Fail(rss.error());
  const double ticks = static_cast<double>(ticksPerSecond);
  // CPU and start times are in clock ticks and rss is in pages. With 100 ticks per second, utime
  // 250 and stime 50 give 3 seconds, and starttime 1000 means 10 seconds after boot; 300 pages of
  // 4096 bytes are 1228800 bytes.
  return ProcessStat{
      .cpuSeconds = (*utime + *stime) / ticks,
      .virtualBytes = *vsize,
      .residentBytes = *rss * static_cast<double>(pageSize),
      .startTimeSeconds = bootTimeSeconds + *start / ticks,
  };
}

util::Result<double> ParseBootTime(std::string_view procStat) {
  for (std::string_view line : util::Split(procStat, '\n')) {
    const std::vector<std::string_view> words = Words(line);
    // Compares the whole first word, so a line that merely begins with these letters is passed
    // over. The first match decides the result, good or bad.
    if (words.empty() || words[0] != "btime") continue;
    if (words.size() != 2)
      return util::Failf("btime: one value expected, found {}", words.size() - 1);
    return NonNegative(words[1], "btime");
  }
  return util::Failf("no btime line");
}

util::Result<double> ParseMaxOpenFiles(std::string_view limits) {
  constexpr std::string_view kName = "Max open files";
  for (std::string_view line : util::Split(limits, '\n')) {
    // The name itself holds spaces, so it is matched as a prefix and cut off before the split. The
    // first word left is the soft limit; the hard limit and the unit are ignored.
    if (!line.starts_with(kName)) continue;
    const std::vector<std::string_view> words = Words(line.substr(kName.size()));
    if (words.empty()) return util::Failf("Max open files: no soft limit");
    if (words[0] == "unlimited") return std::numeric_limits<double>::infinity();
    return NonNegative(words[0], "Max open files");
  }
  return util::Failf("no Max open files line");
}

// Registry::Add keeps the family already registered under a name, so a second call on the same
// registry changes nothing, even with another procRoot.
void RegisterProcessMetrics(Registry& registry, const std::string& procRoot) {
  // Makes one callback per ProcessStat member, chosen by a member pointer. Both lambdas hold
  // procRoot by value because the registry keeps the callbacks after this function has returned.
  const auto fromStat = [procRoot](double ProcessStat::*member) {
    return [procRoot, member]() -> std::optional<double> {
      auto stat = ReadProcessStat(procRoot);
      if (!stat) return std::nullopt;
      return (*stat).*member;
    };
  };
  registry.Add(std::make_unique<ReadFamily>("process_cpu_seconds_total",
                                            "Total user and system CPU time spent in seconds.",
                                            Type::kCounter, fromStat(&ProcessStat::cpuSeconds)));
  registry.Add(std::make_unique<ReadFamily>("process_resident_memory_bytes",
                                            "Resident memory size in bytes.", Type::kGauge,
                                            fromStat(&ProcessStat::residentBytes)));
  registry.Add(std::make_unique<ReadFamily>("process_virtual_memory_bytes",
                                            "Virtual memory size in bytes.", Type::kGauge,
                                            fromStat(&ProcessStat::virtualBytes)));
  registry.Add(std::make_unique<ReadFamily>("process_open_fds", "Number of open file descriptors.",
                                            Type::kGauge,
                                            [procRoot] { return CountOpenFds(procRoot); }));
  registry.Add(
      std::make_unique<ReadFamily>("process_max_fds", "Maximum number of open file descriptors.",
                                   Type::kGauge, [procRoot]() -> std::optional<double> {
                                     auto limits = util::ReadFile(procRoot + "/self/limits");
                                     if (!limits) return std::nullopt;
                                     auto max = ParseMaxOpenFiles(*limits);
                                     if (!max) return std::nullopt;
                                     return *max;
                                   }));
  registry.Add(std::make_unique<ReadFamily>(
      "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      Type::kGauge, fromStat(&ProcessStat::startTimeSeconds)));
}

}  // namespace vellomir::metrics
