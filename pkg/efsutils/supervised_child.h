// One launch of a long-running child process whose output goes to the log.
//
// The child runs without a shell, in a process group of its own (so signals meant for the
// driver's group, such as a terminal's interrupt, do not reach it), with standard input from
// /dev/null and default signal handling. It is always waited for by its own process ID: other
// parts of the driver reap other children, and none of them may take this one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/efsutils/log_redirect.h"
#include "pkg/util/error.h"
#include "pkg/util/posix.h"

namespace vellomir::efsutils {

class SupervisedChild {
 public:
  // Starts argv[0] (looked up on PATH when it holds no "/"). The error names the program and
  // why it could not start, as: exec: "name": executable file not found in $PATH
  static util::Result<SupervisedChild> Spawn(const std::vector<std::string>& argv);

  SupervisedChild(SupervisedChild&& other) noexcept;
  SupervisedChild& operator=(SupervisedChild&&) = delete;
  SupervisedChild(const SupervisedChild&) = delete;
  SupervisedChild& operator=(const SupervisedChild&) = delete;
  // A child still unreaped here (only after an unexpected failure) is killed and reaped.
  ~SupervisedChild();

  pid_t pid() const { return pid_; }

  // Forwards standard output to `out` and standard error to `err` until the child has ended,
  // then what it wrote before its end. The child is left unreaped (a zombie), so its process
  // ID cannot be reused until Reap: a signal sent to pid() before Reap reaches this child.
  // Output that descendants write after the child's end is not waited for.
  void ForwardOutputUntilExit(logRedirect& out, logRedirect& err);

  // Waits for the child. No error for exit status 0; otherwise how it ended, as
  // "exit status 1" or "signal: killed".
  util::Result<void> Reap();

 private:
  SupervisedChild(pid_t pid, int stdoutFd, int stderrFd);

  bool HasExited();

  pid_t pid_;
  bool reaped_ = false;
  util::UniqueFd stdout_;
  util::UniqueFd stderr_;
  util::UniqueFd exitFd_;  // a pidfd, readable once the child has ended; absent on old kernels
};

}  // namespace vellomir::efsutils
