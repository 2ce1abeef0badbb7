/*
 * Takes single readings of a process from the text files Linux keeps under /proc: three resident
 * memory figures, and the CPU time used so far. Each reader opens its file afresh and returns
 * either a complete reading or an error, so partly filled figures do not reach the caller.
 */
#include "bench/csi_load/proc_stats.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vellomir::bench {

util::Result<MemoryUse> ReadMemoryUse(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/status", pid);
  std::ifstream in(path);
  if (!in) return util::Failf("cannot read {}: is process {} running?", path, pid);
  MemoryUse use;
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    long kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "VmRSS:") use.rss_kib = kib, ++found;
    if (key == "RssAnon:") use.anon_kib = kib, ++found;
    if (key == "RssFile:") use.file_kib = kib, ++found;
  }
  // Kernel threads and zombies have a status file without these lines; failing here keeps the zero
  // defaults from passing for a measurement.
  if (found != 3) return util::Failf("{} has no VmRSS, RssAnon and RssFile lines", path);
  return use;
}

util::Result<std::chrono::microseconds> ReadCpuTime(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  std::ifstream in(path);
  std::string stat;
  if (!in || !std::getline(in, stat)) {
    return util::Failf("cannot read {}: is process {} running?", path, pid);
  }
  // The command name (field 2) may hold spaces and parentheses: count fields after its end.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return util::Failf("{}: no command name", path);
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && (fields >> field); ++i) {
  }
  // If the line ended early, the stream has already failed and this read fails too.
  if (!(fields >> utime >> stime)) return util::Failf("{}: no utime and stime fields", path);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // Multiplying first keeps fractions of a second: at 100 ticks per second, 150 + 55 ticks give
  // 2,050,000 microseconds, where dividing first would give 2,000,000.
  return std::chrono::microseconds((utime + stime) * 1'000'000 / ticks_per_second);
}

std::string FormatMiB(long kib) { return fmt::format("{:.1f} MiB", kib / 1024.0); }

}  // namespace vellomir::bench
