// Running a child process without a shell, with its output captured and a time limit.
//
// The argument vector goes to the program as it is: nothing is expanded, split or
// interpreted, so request text in an argument can never become a command of its own.
//
// Example:
//   auto result = util::RunCommand({"umount", target}, {.timeout = std::chrono::seconds(30)});
//   if (!result) return util::Fail(result.error());   // could not start at all
//   if (result->timedOut) ...                           // stopped, killed and reaped
//   else if (result->exitCode != 0) ... result->output ...
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace vellomir::util {

struct CommandOptions {
  // Stop the command (its whole process group, with SIGKILL) after this long. None: no limit.
  std::optional<std::chrono::nanoseconds> timeout{};
  // Output beyond this many bytes is read and dropped, so a chatty child cannot fill memory.
  size_t outputLimit = 1 << 20;
  // Stop the command as at the time limit as soon as a stop is requested (the driver is
  // shutting down). With a stop requested already, the command does not start.
  std::stop_token stop{};
  // How long a killed command is waited for. A process blocked in the kernel (on a file system
  // that stopped answering, say) may outlive SIGKILL; it is then left to a thread that waits
  // for it, and the caller goes on.
  std::chrono::nanoseconds reapAfterKill = std::chrono::seconds(2);
};

struct CommandResult {
  int exitCode = -1;       // the exit status; -1 when a signal ended the process
  int termSignal = 0;      // the signal that ended it, or 0
  bool timedOut = false;   // stopped because the time limit passed
  bool stopped = false;    // stopped (or never started) because a stop was requested
  bool abandoned = false;  // killed, but still not gone after reapAfterKill; reaped later
  std::string output;      // standard output and standard error, interleaved as written
};

// Runs argv[0] (looked up on PATH when it holds no "/") with `argv`, standard input from
// /dev/null, in a process group of its own, and waits for it. The child inherits the
// environment and no descriptor beyond 0, 1 and 2. A command that cannot be started is an
// error naming the program and why. Every command that started is reaped before this returns,
// except one that SIGKILL cannot end at once (`abandoned`), which a thread of its own reaps;
// a descendant that keeps the output open does not hold the caller once the command ended.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options = {});

}  // namespace vellomir::util
