// The state of another process, for tests that watch processes start, end and be reaped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "pkg/util/read_file.h"

namespace vellomir::test {

// The state letter of `pid` ('R', 'S', 'Z' for a zombie, ...), or nullopt when there is no such
// process. Read with util::ReadFile: std::ifstream throws when the process ends part-way
// through the read (ESRCH).
inline std::optional<char> ProcessState(pid_t pid) {
  const std::string stat = util::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The name in parentheses may hold anything; the state follows the last ") ".
  const size_t close = stat.rfind(") ");
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

}  // namespace vellomir::test
