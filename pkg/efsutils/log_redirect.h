// Forwarding a child process's output to the driver's log, one entry per line:
//   amazon-efs-mount-watchdog[Error]: <the line>
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vellomir::efsutils {

// Not thread-safe: one redirect per output stream, fed by one reader.
class logRedirect {
 public:
  using LogFunc = std::function<void(std::string_view message)>;

  logRedirect(std::string processName, std::string level, LogFunc logFunc)
      : processName_(std::move(processName)),
        level_(std::move(level)),
        logFunc_(std::move(logFunc)) {}

  // Takes output as the operating system delivers it (several lines, or part of one) and logs
  // each line it completes, without its line end.
  void Write(std::string_view chunk);
  // Logs an unfinished last line; called once the child has ended.
  void Flush();

 private:
  void Emit(std::string_view line);

  std::string processName_;
  std::string level_;  // "Info" or "Error"
  LogFunc logFunc_;
  std::string pending_;  // the start of a line whose end has not arrived yet
};

// Standard output: info entries at verbosity 4. Whether that verbosity is on is decided here,
// once, so a redirect made for one launch of the child keeps its choice.
logRedirect newInfoRedirect(const std::string& processName);
// Standard error: error entries.
logRedirect newErrRedirect(const std::string& processName);

}  // namespace vellomir::efsutils
