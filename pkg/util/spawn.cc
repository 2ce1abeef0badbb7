#include "pkg/util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/util/tracked_children.h"

extern char** environ;

namespace vellomir::util {
namespace {

// posix_spawn's plans for the child: they only exist between init and destroy.
class SpawnPlan {
 public:
  SpawnPlan() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
  ~SpawnPlan() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A descriptor numbered 3 or above (a parent started with a closed standard stream hands out
// those numbers first).
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

}  // namespace

Result<OutputPipe> MakeOutputPipe(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Failf("exec: {:?}: cannot create pipe: {}", program, ErrnoText(errno));
  }
  OutputPipe pipe{UniqueFd(AboveStandardStreams(fds[0])), UniqueFd(AboveStandardStreams(fds[1]))};
  if (!pipe.read.valid() || !pipe.write.valid()) {
    return Failf("exec: {:?}: cannot create pipe: {}", program, ErrnoText(errno));
  }
  // Our end only: the child's end stays blocking.
  ::fcntl(pipe.read.get(), F_SETFL, ::fcntl(pipe.read.get(), F_GETFL) | O_NONBLOCK);
  return pipe;
}

Result<pid_t> SpawnChild(const std::vector<std::string>& argv, int stdoutFd, int stderrFd) {
  if (argv.empty() || argv[0].empty()) return Failf("exec: no command");
  const std::string& program = argv[0];

  SpawnPlan plan;
  ::posix_spawn_file_actions_addopen(plan.actions(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(plan.actions(), stdoutFd, 1);
  ::posix_spawn_file_actions_adddup2(plan.actions(), stderrFd, 2);
  ::posix_spawn_file_actions_addclosefrom_np(plan.actions(), 3);
  // A group of its own, so a time-out can stop the child's children too. The signal mask and
  // dispositions of the driver's threads (what gRPC blocks or ignores, SIGPIPE) are no business
  // of the child.
  sigset_t emptyMask, allSignals;
  sigemptyset(&emptyMask);
  sigfillset(&allSignals);
  ::posix_spawnattr_setflags(
      plan.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(plan.attr(), 0);
  ::posix_spawnattr_setsigmask(plan.attr(), &emptyMask);
  ::posix_spawnattr_setsigdefault(plan.attr(), &allSignals);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // Tracked from its first moment, so the orphan reaper never takes it from its caller.
  return StartTrackedChild([&]() -> Result<pid_t> {
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], plan.actions(), plan.attr(), args.data(), environ);
    if (rc == 0) return pid;
    if (rc == ENOENT && program.find('/') == std::string::npos) {
      return Failf("exec: {:?}: executable file not found in $PATH", program);
    }
    return Failf("exec: {:?}: {}", program, ErrnoText(rc));
  });
}

UniqueFd OpenPidfd(pid_t pid) {
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  return UniqueFd(pidfd >= 0 ? static_cast<int>(pidfd) : -1);
}

size_t ReadOutputOnce(UniqueFd& fd, const OutputSink& sink) {
  char buf[32768];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    sink({buf, static_cast<size_t>(n)});
    return static_cast<size_t>(n);
  }
  if (n == 0 || errno != EAGAIN) fd.Close();
  return 0;
}

void DrainBufferedOutput(UniqueFd& fd, const OutputSink& sink) {
  int buffered = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FIONREAD, &buffered) != 0) return;
  size_t left = static_cast<size_t>(buffered);
  while (left > 0 && fd.valid()) {
    const size_t got = ReadOutputOnce(fd, sink);
    if (got == 0) return;
    left -= std::min(left, got);
  }
}

}  // namespace vellomir::util
