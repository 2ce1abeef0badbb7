#include "pkg/util/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/util/posix.h"

extern char** environ;

namespace vellomir::util {
namespace {

using Clock = std::chrono::steady_clock;

// Without pidfd_open the child's end is noticed by asking waitpid this often.
constexpr auto kExitPollInterval = std::chrono::milliseconds(10);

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

// A descriptor numbered 3 or above, so the child's dup2 onto 0, 1 and 2 can never overwrite it
// (a parent started with a closed standard stream hands out those numbers first).
int AboveStandardStreams(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// Why posix_spawnp failed, worded as an operator reads it.
Error StartError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return Errorf("exec: {:?}: executable file not found in $PATH", program);
  }
  return Errorf("exec: {:?}: {}", program, ErrnoText(err));
}

std::optional<Clock::time_point> DeadlineFor(const CommandOptions& options) {
  if (!options.timeout) return std::nullopt;
  // Clamp so that "no practical limit" values such as nanoseconds::max() cannot overflow.
  const auto max_wait = std::chrono::hours(24 * 365);
  return Clock::now() + std::min<std::chrono::nanoseconds>(*options.timeout, max_wait);
}

// Milliseconds for poll() until `deadline` (rounded up so an early wake-up cannot spin), capped
// by `cap_ms` where that is not negative; -1 waits without limit.
int PollTimeout(const std::optional<Clock::time_point>& deadline, int cap_ms) {
  if (!deadline) return cap_ms;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left < 0) left = 0;
  if (cap_ms >= 0 && left > cap_ms) left = cap_ms;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Owns the started child until it is reaped, and collects its output.
class RunningChild {
 public:
  RunningChild(pid_t pid, int output_fd, size_t output_limit)
      : pid_(pid), output_(output_fd), limit_(output_limit) {
    // Non-blocking on our side only (the child's end is a separate open file), so draining
    // after the child's end never waits for a descendant that still holds the pipe.
    ::fcntl(output_.get(), F_SETFL, ::fcntl(output_.get(), F_GETFL) | O_NONBLOCK);
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) exit_fd_.Reset(static_cast<int>(pidfd));
    // Otherwise (ENOSYS on old kernels, or out of descriptors) waitpid is polled instead.
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  // The last guard against a zombie: only reached with the child unreaped if a step in
  // between failed unexpectedly.
  ~RunningChild() {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      Reap();
    }
  }

  CommandResult Wait(const std::optional<Clock::time_point>& deadline) {
    while (!reaped_) {
      if (deadline && Clock::now() >= *deadline) {
        // A command that ended right at the deadline is not stopped: the kill would only hit
        // the daemons it left in its group.
        ReapIfExited();
        if (reaped_) break;
        KillGroup();
        result_.timedOut = true;
        break;
      }
      WaitForActivity(deadline);
      // Without a pidfd, nothing else tells us that it ended.
      if (!reaped_ && !exit_fd_.valid()) ReapIfExited();
    }
    // What the command wrote before it ended is already in the pipe; anything later belongs to
    // a descendant that outlived it and is not waited for.
    DrainBuffered();
    return std::move(result_);
  }

 private:
  void WaitForActivity(const std::optional<Clock::time_point>& deadline) {
    pollfd fds[2];
    nfds_t count = 0;
    if (output_.valid()) fds[count++] = {output_.get(), POLLIN, 0};
    const nfds_t exit_index = count;
    if (exit_fd_.valid()) fds[count++] = {exit_fd_.get(), POLLIN, 0};
    const int cap_ms = exit_fd_.valid() ? -1 : static_cast<int>(kExitPollInterval.count());
    if (count == 0) {
      // Output closed and no pidfd: nothing to poll but the clock.
      ::poll(nullptr, 0, PollTimeout(deadline, cap_ms));
      return;
    }
    const int ready = ::poll(fds, count, PollTimeout(deadline, cap_ms));
    if (ready <= 0) return;  // time to look at the clock again, or EINTR
    if (output_.valid() && fds[0].revents != 0) ReadOnce();
    if (exit_fd_.valid() && fds[exit_index].revents != 0) {
      Reap();
      exit_fd_.Close();
    }
  }

  // One read, so that a child that writes without pause cannot keep us from the clock.
  // Returns the number of bytes read; closes our end at end of file.
  size_t ReadOnce() {
    char buf[32768];
    ssize_t n;
    do {
      n = ::read(output_.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      const size_t room = limit_ > result_.output.size() ? limit_ - result_.output.size() : 0;
      result_.output.append(buf, std::min(room, static_cast<size_t>(n)));
      return static_cast<size_t>(n);
    }
    if (n == 0 || errno != EAGAIN) output_.Close();  // end of file, or no retry would cure it
    return 0;
  }

  // Reads what the pipe holds at this moment and no more: a descendant that outlived the
  // command may go on writing for ever.
  void DrainBuffered() {
    int buffered = 0;
    if (!output_.valid() || ::ioctl(output_.get(), FIONREAD, &buffered) != 0) return;
    size_t left = static_cast<size_t>(buffered);
    while (left > 0 && output_.valid()) {
      const size_t got = ReadOnce();
      if (got == 0) return;
      left -= std::min(left, got);
    }
  }

  void ReapIfExited() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      Record(status);
    } else if (got < 0) {
      reaped_ = true;  // ECHILD: someone else reaped it; nothing is left to wait for
    }
  }

  void Reap() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      Record(status);
    } else {
      reaped_ = true;
    }
  }

  void Record(int status) {
    reaped_ = true;
    if (WIFEXITED(status)) {
      result_.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.termSignal = WTERMSIG(status);
    }
  }

  // The whole group: a shell's children go too. The child is not reaped yet, so its pid
  // (which is the group's id) cannot have been reused.
  void KillGroup() {
    ::kill(-pid_, SIGKILL);
    Reap();
  }

  const pid_t pid_;
  UniqueFd output_;
  UniqueFd exit_fd_;
  const size_t limit_;
  bool reaped_ = false;
  CommandResult result_;
};

}  // namespace

Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options) {
  if (argv.empty() || argv[0].empty()) return Failf("exec: no command");

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Failf("exec: {:?}: cannot create output pipe: {}", argv[0], ErrnoText(errno));
  }
  UniqueFd read_end(AboveStandardStreams(pipe_fds[0]));
  UniqueFd write_end(AboveStandardStreams(pipe_fds[1]));
  if (!read_end.valid() || !write_end.valid()) {
    return Failf("exec: {:?}: cannot create output pipe: {}", argv[0], ErrnoText(errno));
  }

  SpawnPlan plan;
  ::posix_spawn_file_actions_addopen(plan.actions(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(plan.actions(), write_end.get(), 1);
  ::posix_spawn_file_actions_adddup2(plan.actions(), write_end.get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(plan.actions(), 3);

  // A group of its own, so a time-out can stop the command's children too. Signal mask and
  // dispositions start from the defaults: what gRPC's threads block or ignore (SIGPIPE) is
  // no business of a mount helper.
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  ::posix_spawnattr_setflags(
      plan.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(plan.attr(), 0);
  ::posix_spawnattr_setsigmask(plan.attr(), &empty_mask);
  ::posix_spawnattr_setsigdefault(plan.attr(), &all_signals);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const auto deadline = DeadlineFor(options);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], plan.actions(), plan.attr(), args.data(), environ);
  if (rc != 0) return Fail(StartError(argv[0], rc));
  // Only the child may hold the write end now, so end of file means the command's side closed.
  write_end.Close();

  RunningChild child(pid, read_end.Release(), options.outputLimit);
  return child.Wait(deadline);
}

}  // namespace vellomir::util
