/*
 * Turns process signals into events handled on one reader thread. ReadLoop polls two descriptors:
 * the signalfd, and an eventfd that CallAt and the destructor write to after changing state under
 * mu_. A child's exit goes straight to the callback, while the first SIGTERM or SIGINT is kept in
 * signalled_ and wakes Wait. BlockProcessSignals has to run before Start, since a signal that is
 * not blocked is delivered by its disposition instead of queueing for the signalfd.
 */
#include "cmd/vellomir/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "pkg/flags/go_syntax.h"
#include "pkg/log/log.h"
#include "pkg/util/tracked_children.h"

namespace vellomir {
namespace {

sigset_t HandledSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGCHLD);
  return set;
}

}  // namespace

void BlockProcessSignals() {
  const sigset_t set = HandledSignals();
  // Cannot fail with a valid set and `how`.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EndOverrunShutdown(std::chrono::nanoseconds budget) {
  const size_t children = util::SignalTrackedChildren(SIGKILL);
  LOG_ERROR("The shutdown did not finish within {}: killed {} child processes; exiting",
            flags::FormatDuration(budget), children);
  log::Flush();
  // Runs no destructors or exit handlers, which could wait for the very threads that are stuck;
  // that is why the log is flushed by hand first.
  std::_Exit(1);
}

util::Result<std::unique_ptr<StopSignals>> StopSignals::Start(std::function<void()> onChildExit) {
  const sigset_t set = HandledSignals();
  // Non-blocking because ReadPending reads until EAGAIN: a blocking read would hold the thread
  // there, deaf to deadlines and to quitting_.
  util::UniqueFd signalFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signalFd.valid()) {
    return util::Failf("cannot read SIGTERM, SIGINT and SIGCHLD: signalfd: {}",
                       util::ErrnoText(errno));
  }
  util::UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd.valid()) {
    return util::Failf("cannot create an event descriptor: {}", util::ErrnoText(errno));
  }
  std::unique_ptr<StopSignals> signals(
      new StopSignals(std::move(signalFd), std::move(wakeFd), std::move(onChildExit)));
  try {
    // The raw pointer stays valid because the destructor joins the thread before any field goes
    // away.
    signals->reader_ = std::thread([s = signals.get()] { s->ReadLoop(); });
  } catch (const std::system_error& e) {
    return util::Failf("cannot start the thread that reads signals: {}", e.what());
  }
  return signals;
}

StopSignals::StopSignals(util::UniqueFd signalFd, util::UniqueFd wakeFd,
                         std::function<void()> onChildExit)
    : signalFd_(std::move(signalFd)),
      wakeFd_(std::move(wakeFd)),
      onChildExit_(std::move(onChildExit)) {}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(mu_);
    // Set before the write below, so the woken reader finds it at the top of its loop instead of
    // polling again.
    quitting_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
  if (reader_.joinable()) reader_.join();
}

void StopSignals::ReadLoop() {
  for (;;) {
    std::function<void()> due;
    int timeoutMs = -1;
    {
      std::lock_guard lock(mu_);
      if (quitting_) return;
      if (deadline_) {
        // Rounded up so the callback never runs early: 0.4 ms left becomes a 1 ms wait, where
        // truncation would give 0 and fire at once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) {
          // Moved out and cleared, so it runs once, and after mu_ is released.
          due = std::exchange(onDeadline_, {});
          deadline_.reset();
        } else {
          // poll takes an int, so the wait is capped at about 12 days; a later deadline is simply
          // measured again after that.
          timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
        }
      }
    }
    if (due) {
      due();
      continue;
    }
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      LOG_ERROR("cannot wait for signals: {}", util::ErrnoText(errno));
      return;
    }
    if (ready <= 0) continue;
    if (fds[1].revents != 0) {
      uint64_t count;
      // Resets the counter to zero; left as it is, it would make every later poll return at once.
      [[maybe_unused]] ssize_t n = ::read(wakeFd_.get(), &count, sizeof count);
    }
    if (fds[0].revents != 0 && !ReadPending()) return;
  }
}

bool StopSignals::ReadPending() {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t n = ::read(signalFd_.get(), &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n != static_cast<ssize_t>(sizeof info)) {
      LOG_ERROR("cannot read signals: {}", n < 0 ? util::ErrnoText(errno) : "short read");
      return false;
    }
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) {
      // Pending SIGCHLDs merge into one, so a single call can stand for several exited children.
      if (onChildExit_) onChildExit_();
      continue;
    }
    std::lock_guard lock(mu_);
    if (signalled_ == 0) {
      signalled_ = sig;
      received_.notify_all();
    } else {
      LOG_INFO("Received {} again: the shutdown is already under way", Name(sig));
    }
  }
}

std::optional<int> StopSignals::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  received_.wait(lock, stop, [&] { return signalled_ != 0; });
  if (signalled_ == 0) return std::nullopt;
  return signalled_;
}

void StopSignals::CallAt(Clock::time_point deadline, std::function<void()> onDeadline) {
  {
    std::lock_guard lock(mu_);
    // There is one slot: a second call replaces the earlier deadline and callback.
    deadline_ = deadline;
    onDeadline_ = std::move(onDeadline);
  }
  // The reader may be in a poll without a timeout; waking it makes it compute a new one.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

std::string StopSignals::Name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace vellomir
