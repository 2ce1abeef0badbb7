#include "pkg/util/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/util/posix.h"
#include "pkg/util/spawn.h"
#include "pkg/util/tracked_children.h"

namespace vellomir::util {
namespace {

using Clock = std::chrono::steady_clock;

// Without pidfd_open the child's end is noticed by asking waitpid this often.
constexpr auto kExitPollInterval = std::chrono::milliseconds(10);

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
  RunningChild(pid_t pid, int output_fd, const CommandOptions& options)
      : pid_(pid),
        output_(output_fd),
        exit_fd_(OpenPidfd(pid)),
        limit_(options.outputLimit),
        reap_after_kill_(options.reapAfterKill),
        stop_(options.stop) {
    // Without a pidfd (ENOSYS on old kernels, or out of descriptors) waitpid is polled instead.
    if (stop_.stop_possible()) {
      stop_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      // Without the descriptor the stop is still seen, at the next look at the clock.
      if (stop_fd_.valid()) {
        on_stop_.emplace(stop_, [fd = stop_fd_.get()] {
          const uint64_t one = 1;
          [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
        });
      }
    }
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
      const bool stop = stop_.stop_requested();
      if (stop || (deadline && Clock::now() >= *deadline)) {
        // A command that ended right at the deadline is not stopped: the kill would only hit
        // the daemons it left in its group.
        ReapIfExited();
        if (reaped_) break;
        KillGroup();
        (stop ? result_.stopped : result_.timedOut) = true;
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
    pollfd fds[3];
    nfds_t count = 0;
    if (output_.valid()) fds[count++] = {output_.get(), POLLIN, 0};
    const nfds_t exit_index = count;
    if (exit_fd_.valid()) fds[count++] = {exit_fd_.get(), POLLIN, 0};
    // Only woken by it: the loop looks at the stop request itself.
    if (stop_fd_.valid()) fds[count++] = {stop_fd_.get(), POLLIN, 0};
    const bool stop_unseen = stop_.stop_possible() && !stop_fd_.valid();
    const int cap_ms =
        exit_fd_.valid() && !stop_unseen ? -1 : static_cast<int>(kExitPollInterval.count());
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

  // Keeps what fits below the limit; the rest is read and dropped.
  void Keep(std::string_view chunk) {
    const size_t room = limit_ > result_.output.size() ? limit_ - result_.output.size() : 0;
    result_.output.append(chunk.substr(0, std::min(room, chunk.size())));
  }
  size_t ReadOnce() {
    return ReadOutputOnce(output_, [this](std::string_view chunk) { Keep(chunk); });
  }
  // What the command wrote before it ended; a descendant may go on writing for ever.
  void DrainBuffered() {
    DrainBufferedOutput(output_, [this](std::string_view chunk) { Keep(chunk); });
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
      MarkReaped();  // ECHILD: someone else reaped it; nothing is left to wait for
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
      MarkReaped();
    }
  }

  void MarkReaped() {
    reaped_ = true;
    ForgetChild(pid_);
  }

  void Record(int status) {
    MarkReaped();
    if (WIFEXITED(status)) {
      result_.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.termSignal = WTERMSIG(status);
    }
  }

  // The whole group: a shell's children go too. The child is not reaped yet, so its pid
  // (which is the group's id) cannot have been reused. A process blocked in the kernel may not
  // die at once (a request a hung file system server never answers): it is waited for a short
  // while, then handed to a thread of its own so the caller is not held without bound.
  void KillGroup() {
    ::kill(-pid_, SIGKILL);
    const auto until = Clock::now() + reap_after_kill_;
    while (!reaped_) {
      if (exit_fd_.valid()) {
        pollfd exited = {exit_fd_.get(), POLLIN, 0};
        if (::poll(&exited, 1, PollTimeout(until, -1)) > 0) Reap();
      } else {
        ReapIfExited();
        if (!reaped_) ::poll(nullptr, 0, PollTimeout(until, kExitPollInterval.count()));
      }
      if (!reaped_ && Clock::now() >= until) {
        HandOver();
        reaped_ = true;
        result_.abandoned = true;
      }
    }
  }

  // Leaves the killed child to a thread that waits for it. Where no thread can be made (the
  // pids limit reached), it is no longer tracked instead, so the orphan reaper of a driver
  // that is PID 1 or a subreaper takes it when it ends; the caller is never held.
  void HandOver() {
    try {
      std::thread([pid = pid_] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ForgetChild(pid);
      }).detach();
    } catch (const std::system_error&) {
      ForgetChild(pid_);
    }
  }

  const pid_t pid_;
  UniqueFd output_;
  UniqueFd exit_fd_;
  const size_t limit_;
  const std::chrono::nanoseconds reap_after_kill_;
  std::stop_token stop_;
  UniqueFd stop_fd_;  // readable once a stop is requested
  // Declared after stop_fd_, so it is unregistered before the descriptor closes.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  bool reaped_ = false;
  CommandResult result_;
};

}  // namespace

Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options) {
  if (argv.empty() || argv[0].empty()) return Failf("exec: no command");

  if (options.stop.stop_requested()) {
    CommandResult notStarted;
    notStarted.stopped = true;
    return notStarted;
  }
  auto pipe = MakeOutputPipe(argv[0]);
  if (!pipe) return Fail(pipe.error());
  const auto deadline = DeadlineFor(options);
  auto pid = SpawnChild(argv, pipe->write.get(), pipe->write.get());
  if (!pid) return Fail(pid.error());
  // Only the child may hold the write end now, so end of file means the command's side closed.
  pipe->write.Close();

  RunningChild child(*pid, pipe->read.Release(), options);
  return child.Wait(deadline);
}

}  // namespace vellomir::util
