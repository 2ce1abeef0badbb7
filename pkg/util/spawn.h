// Starting a child process safely from a multithreaded process: posix_spawn, no shell, a clean
// start (standard input from /dev/null, no inherited descriptor beyond 0, 1 and 2, an empty
// signal mask and default signal dispositions) and a process group of its own, so the whole
// group can be stopped. RunCommand (exec.h) and the watchdog supervisor build on it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/posix.h"

namespace vellomir::util {

// A pipe for a child's output. Both ends are close-on-exec and numbered 3 or above (so the
// child's dup2 onto 0, 1 and 2 can never land on one of them); the read end is non-blocking.
struct OutputPipe {
  UniqueFd read;
  UniqueFd write;
};
Result<OutputPipe> MakeOutputPipe(const std::string& program);

// Starts argv[0] (looked up on PATH when it holds no "/") with `argv`, standard output on
// `stdoutFd` and standard error on `stderrFd`. Returns its process ID; the caller waits for it
// and then calls ForgetChild (tracked_children.h).
// An error names the program and why it could not start, e.g.
//   exec: "umount": executable file not found in $PATH
Result<pid_t> SpawnChild(const std::vector<std::string>& argv, int stdoutFd, int stderrFd);

// A descriptor that becomes readable when `pid` ends (pidfd_open), or an invalid one where the
// kernel offers none; the caller then asks waitpid(WNOHANG) now and then instead.
UniqueFd OpenPidfd(pid_t pid);

// Where a child's output goes, chunk by chunk.
using OutputSink = std::function<void(std::string_view)>;

// One read from the non-blocking output pipe `fd`, handed to `sink`, so a child that writes
// without pause cannot keep its reader from anything else. Returns the bytes read; closes `fd`
// at end of file or on an error no retry would cure.
size_t ReadOutputOnce(UniqueFd& fd, const OutputSink& sink);

// Reads what `fd` holds at this moment and no more: once the child has ended, a descendant
// that outlived it may keep the pipe open and go on writing for ever.
void DrainBufferedOutput(UniqueFd& fd, const OutputSink& sink);

}  // namespace vellomir::util
