// The process metrics that every Prometheus client library exports and that dashboards expect
// (process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds), read from /proc at each
// scrape, so they cost nothing between scrapes.
//
//   metrics::RegisterProcessMetrics(metrics::Default());
#pragma once

#include <string>
#include <string_view>

#include "pkg/metrics/registry.h"
#include "pkg/util/error.h"

namespace vellomir::metrics {

// What /proc/PID/stat says about a process, in base units.
struct ProcessStat {
  double cpuSeconds = 0;  // user and system time
  double virtualBytes = 0;
  double residentBytes = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

// The parsers of the proc files. They never throw: a text that is not what the kernel writes
// is an error that names the file's part that is wrong.
//
// `stat` is /proc/PID/stat; `bootTimeSeconds` comes from ParseBootTime; clock ticks and page
// size are the system's (sysconf _SC_CLK_TCK and _SC_PAGESIZE).
util::Result<ProcessStat> ParseProcessStat(std::string_view stat, double bootTimeSeconds,
                                           long ticksPerSecond, long pageSize);
// The "btime" line of /proc/stat: when the system booted, in seconds since the epoch.
util::Result<double> ParseBootTime(std::string_view procStat);
// The soft limit of "Max open files" in /proc/PID/limits; +Inf when unlimited.
util::Result<double> ParseMaxOpenFiles(std::string_view limits);

// Registers the six families in `registry`, read from `procRoot`/self (and `procRoot`/stat)
// whenever the registry is exposed. A file that cannot be read or parsed leaves its family
// without a sample in that scrape; the other families are not affected.
void RegisterProcessMetrics(Registry& registry, const std::string& procRoot = "/proc");

}  // namespace vellomir::metrics
