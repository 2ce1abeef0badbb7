#include "pkg/efsutils/supervised_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pkg/util/spawn.h"
#include "pkg/util/tracked_children.h"

namespace vellomir::efsutils {
namespace {

// Without a pidfd, the child's end is noticed by asking the kernel this often.
constexpr int kExitPollIntervalMs = 10;

util::OutputSink Into(logRedirect& redirect) {
  return [&redirect](std::string_view chunk) { redirect.Write(chunk); };
}

std::string SignalName(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

}  // namespace

util::Result<SupervisedChild> SupervisedChild::Spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return util::Failf("exec: no command");
  const std::string& program = argv[0];
  auto out = util::MakeOutputPipe(program);
  if (!out) return util::Fail(out.error());
  auto err = util::MakeOutputPipe(program);
  if (!err) return util::Fail(err.error());
  auto pid = util::SpawnChild(argv, out->write.get(), err->write.get());
  if (!pid) return util::Fail(pid.error());
  // From here only the child holds the write ends, so their end of file is the child's.
  return SupervisedChild(*pid, out->read.Release(), err->read.Release());
}

SupervisedChild::SupervisedChild(pid_t pid, int stdoutFd, int stderrFd)
    : pid_(pid), stdout_(stdoutFd), stderr_(stderrFd), exitFd_(util::OpenPidfd(pid)) {}

SupervisedChild::SupervisedChild(SupervisedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exitFd_(std::move(other.exitFd_)) {}

SupervisedChild::~SupervisedChild() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)Reap();
}

bool SupervisedChild::HasExited() {
  siginfo_t info{};
  // WNOWAIT: look without reaping, so the process ID stays reserved for this child.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // ECHILD: it is gone already; nothing left to wait for
  }
  return info.si_pid == pid_;
}

void SupervisedChild::ForwardOutputUntilExit(logRedirect& out, logRedirect& err) {
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    int outIndex = -1, errIndex = -1, exitIndex = -1;
    if (stdout_.valid()) {
      outIndex = static_cast<int>(count);
      fds[count++] = {stdout_.get(), POLLIN, 0};
    }
    if (stderr_.valid()) {
      errIndex = static_cast<int>(count);
      fds[count++] = {stderr_.get(), POLLIN, 0};
    }
    if (exitFd_.valid()) {
      exitIndex = static_cast<int>(count);
      fds[count++] = {exitFd_.get(), POLLIN, 0};
    }
    const int timeout = exitFd_.valid() ? -1 : kExitPollIntervalMs;
    const int ready = ::poll(count > 0 ? fds : nullptr, count, timeout);
    if (ready > 0) {
      if (outIndex >= 0 && fds[outIndex].revents != 0) util::ReadOutputOnce(stdout_, Into(out));
      if (errIndex >= 0 && fds[errIndex].revents != 0) util::ReadOutputOnce(stderr_, Into(err));
    }
    const bool exited = exitIndex >= 0 ? (ready > 0 && fds[exitIndex].revents != 0) : HasExited();
    if (exited) break;
  }
  // What the child wrote before its end is in the pipes now; a descendant that keeps them open
  // may write for ever, so the rest is not waited for.
  util::DrainBufferedOutput(stdout_, Into(out));
  util::DrainBufferedOutput(stderr_, Into(err));
  stdout_.Close();
  stderr_.Close();
  out.Flush();
  err.Flush();
}

util::Result<void> SupervisedChild::Reap() {
  if (reaped_) return util::Failf("wait: child already reaped");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  const int waitError = errno;
  reaped_ = true;
  exitFd_.Close();
  util::ForgetChild(pid_);
  if (got != pid_) return util::Failf("wait: {}", util::ErrnoText(waitError));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return util::Failf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return util::Failf("signal: {}", SignalName(WTERMSIG(status)));
  return util::Failf("wait: unexpected status {:#x}", status);
}

}  // namespace vellomir::efsutils
