/*
 * Builds the report's machine and load lines from /proc text, sysconf and uname; a /proc file that
 * cannot be opened yields an empty string or a failed read, and the text that depends on it falls
 * back to an "unknown" wording.
 */
#include "bench/csi_load/machine.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vellomir::bench {
namespace {

// The value after "key:" on the first line of `path` that starts with `key`; empty when none.
std::string FirstValue(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    // Padding may stand between key and colon, as in "model name\t: X", so the colon is searched
    // for rather than expected right after the key.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

}  // namespace

std::string DescribeMachine() {
  std::string cpu = FirstValue("/proc/cpuinfo", "model name");
  if (cpu.empty()) cpu = "unknown processor";
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::string memory = "unknown memory";
  std::istringstream total(FirstValue("/proc/meminfo", "MemTotal"));
  // For "24641536 kB" the extraction stops before the unit, and dividing twice by 1024 gives 23.5
  // GiB. Empty text fails the extraction and keeps the fallback.
  if (long kib = 0; total >> kib) memory = fmt::format("{:.1f} GiB", kib / 1024.0 / 1024.0);
  std::string kernel = "unknown kernel";
  if (utsname u{}; ::uname(&u) == 0) kernel = fmt::format("{} {}", u.sysname, u.release);
  return fmt::format("{}, {} cores, {}, {}", cpu, cores, memory, kernel);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace vellomir::bench
