// The logger's settings, as the flags of log_flags.h set them.
#pragma once

#include <cstdint>
#include <string>

namespace vellomir::log {

// How lines are written: klog's text lines, or one JSON object per line with the members
// Kubernetes components use ("ts", "caller", "msg", "v", then the structured pairs).
enum class Format { kText, kJson };

struct Config {
  std::string log_dir;
  std::string log_file;
  uint64_t log_file_max_size_mb = 1800;  // 0: no limit
  bool logtostderr = true;
  bool alsologtostderr = false;
  int verbosity = 0;
  bool add_dir_header = false;
  bool skip_headers = false;
  bool one_output = false;
  bool skip_log_headers = false;
  int stderrthreshold = 2;   // error
  std::string vmodule;       // already validated
  std::string backtrace_at;  // "file.cc:123" or empty; already validated
  Format format = Format::kText;
};

namespace internal {
// Puts `config` into force at once for every thread. Open log files are closed and
// reopened on the next line.
void ApplyConfig(const Config& config);
}  // namespace internal

}  // namespace vellomir::log
