// Log files, used when "logtostderr" is off.
//
// With "log_file" every line goes to that one file. Otherwise each severity has its own
// file in "log_dir" (the temporary directory when empty), named as klog names them:
//   <program>.<host>.<user>.log.<SEVERITY>.<yyyymmdd-hhmmss>.<pid>
// with a symbolic link <program>.<SEVERITY> to the newest one. A line goes to its own
// severity's file and, unless "one_output", to every lower severity's file too, so the
// INFO file holds everything.
//
// Files are opened on first use. Lines are written straight through (no buffer), so
// nothing is lost when the process dies. When a file would reach the size limit it is
// rotated: in log_dir a new file with a new time stamp (never overwriting an existing
// one); for log_file the full file is renamed to "<log_file>.1", replacing the previous
// one, and a new file is started.
//
// Not thread-safe: the logger calls it under its lock.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vellomir::log {

struct LogFileOptions {
  std::string dir;
  std::string file;
  uint64_t max_bytes = 0;  // 0: no limit
  bool one_output = false;
  bool skip_headers = false;  // no "Log file created at" block at the start of a file
};

class LogFiles {
 public:
  LogFiles() = default;
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;
  ~LogFiles() { CloseAll(); }

  // Closes the open files; the next write opens them under the new options.
  void Configure(const LogFileOptions& options);
  // Writes one line for a severity (0 info .. 3 fatal). On failure returns the reason, and
  // the caller shows the line elsewhere.
  bool Write(int severity, std::string_view line, const timeval& now, std::string* error);

 private:
  struct File {
    int fd = -1;
    uint64_t bytes = 0;
  };
  bool WriteTo(int slot, std::string_view line, const timeval& now, std::string* error);
  bool Open(int slot, const timeval& now, std::string* error);
  void CloseAll();

  LogFileOptions options_;
  File files_[4];  // one per severity; only [0] with log_file
};

}  // namespace vellomir::log
