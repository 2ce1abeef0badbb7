// What one process costs, read from /proc: resident memory and CPU time used so far.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "pkg/util/error.h"

namespace vellomir::bench {

struct MemoryUse {
  long rss_kib = 0;   // VmRSS
  long anon_kib = 0;  // RssAnon: the process's own pages
  long file_kib = 0;  // RssFile: pages of the executable and the libraries it maps
};

// The memory figures of /proc/PID/status.
util::Result<MemoryUse> ReadMemoryUse(pid_t pid);

// User plus system CPU time of all the process's threads (/proc/PID/stat).
util::Result<std::chrono::microseconds> ReadCpuTime(pid_t pid);

// "23.6 MiB".
std::string FormatMiB(long kib);

}  // namespace vellomir::bench
