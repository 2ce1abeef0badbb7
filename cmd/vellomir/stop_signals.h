// The signals the driver acts on: SIGTERM and SIGINT end it gracefully, SIGCHLD wakes the
// reapers.
//
// The kubelet stops a pod with SIGTERM to its entry point, and the driver is that entry point:
// PID 1 of the container. All three signals are blocked in every thread from the first line of
// main (BlockProcessSignals), before any thread starts, and read by one thread of this class
// from a signalfd. A handler would run on whatever thread the kernel picks (a gRPC thread, say,
// which a sanitizer's runtime may not watch), while a blocked signal waits to be read, also for
// PID 1, which the kernel otherwise spares every signal it has no handler for. Children start
// with an empty mask and default dispositions (util::SpawnChild).
//
// Example:
//   BlockProcessSignals();                                // first line of main
//   auto signals = StopSignals::Start(efsutils::NoteChildExit);
//   std::jthread stopper([&](std::stop_token st) {
//     if (auto sig = (*signals)->Wait(st)) driver.Shutdown(grace);
//   });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/util/error.h"
#include "pkg/util/posix.h"

namespace vellomir {

// Blocks SIGTERM, SIGINT and SIGCHLD in the calling thread, and so in every thread it starts.
void BlockProcessSignals();

// The last resort of a shutdown that did not finish within `budget`: kills every child the
// driver tracks, logs why, and ends the process with status 1. The kubelet would kill the
// driver at the pod's grace period anyway, in the middle of whatever it does; this way the
// children go too, and the log says why.
[[noreturn]] void EndOverrunShutdown(std::chrono::nanoseconds budget);

class StopSignals {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread that reads the three signals; `onChildExit` runs on it after each
  // SIGCHLD. An error when the signalfd or the thread cannot be made. One instance per process.
  static util::Result<std::unique_ptr<StopSignals>> Start(std::function<void()> onChildExit);
  // Stops the reading thread.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for the first SIGTERM or SIGINT and returns its number; nullopt when `stop` was
  // requested first. Later stop signals are only logged.
  std::optional<int> Wait(std::stop_token stop);

  // Runs `onDeadline` on the reading thread at `deadline` unless this object is gone by then:
  // the last resort of a shutdown that overran its budget (it ends the process).
  void CallAt(Clock::time_point deadline, std::function<void()> onDeadline);

  // "SIGTERM", "SIGINT".
  static std::string Name(int signal);

 private:
  StopSignals(util::UniqueFd signalFd, util::UniqueFd wakeFd, std::function<void()> onChildExit);
  void ReadLoop();
  // Reads every pending signal; false when the signalfd failed for good.
  bool ReadPending();

  const util::UniqueFd signalFd_;
  const util::UniqueFd wakeFd_;  // bumped by CallAt and the destructor
  const std::function<void()> onChildExit_;

  std::mutex mu_;
  std::condition_variable_any received_;
  int signalled_ = 0;                          // guarded by mu_; the first stop signal
  bool quitting_ = false;                      // guarded by mu_
  std::optional<Clock::time_point> deadline_;  // guarded by mu_
  std::function<void()> onDeadline_;           // guarded by mu_
  std::thread reader_;                         // last: started once the fields exist
};

}  // namespace vellomir
