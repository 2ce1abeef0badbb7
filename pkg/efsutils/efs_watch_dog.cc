#include "pkg/efsutils/efs_watch_dog.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "pkg/efsutils/efs_utils_config.h"
#include "pkg/efsutils/efs_utils_files.h"
#include "pkg/efsutils/log_redirect.h"
#include "pkg/efsutils/supervised_child.h"
#include "pkg/log/log.h"
#include "pkg/metrics/instruments.h"
#include "pkg/util/atomic_file.h"

namespace vellomir::efsutils {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class execWatchdog final : public Watchdog {
 public:
  execWatchdog(std::string efsUtilsCfgPath, std::string efsUtilsStaticFilesPath,
               std::string execCmd, std::vector<std::string> execArgs, ExecWatchdogOptions options)
      : execCmd_(std::move(execCmd)),
        execArgs_(std::move(execArgs)),
        efsUtilsCfgPath_(std::move(efsUtilsCfgPath)),
        efsUtilsStaticFilesPath_(std::move(efsUtilsStaticFilesPath)),
        options_(std::move(options)) {}

  ~execWatchdog() override { stop(); }

  // Watchdog
  util::Result<void> start() override;
  void stop() override;

 private:
  util::Result<void> setup(const std::string& efsClientSource);
  util::Result<void> restoreStaticFiles();
  util::Result<void> updateConfig(const std::string& efsClientSource);
  void runLoop();
  util::Result<void> exec();
  // Waits out the pause after a quick end; false when stop() came first.
  bool pauseBeforeRelaunch(milliseconds pause);

  const std::string execCmd_;
  const std::vector<std::string> execArgs_;
  const std::string efsUtilsCfgPath_;
  const std::string efsUtilsStaticFilesPath_;
  const ExecWatchdogOptions options_;

  std::mutex mu_;
  std::condition_variable changed_;  // stopping_ set, or the child ended
  pid_t childPid_ = 0;               // guarded by mu_: the running child, unreaped; 0 if none
  bool stopping_ = false;            // guarded by mu_

  std::jthread loop_;  // last: joined before the fields above go away
};

util::Result<void> execWatchdog::start() {
  if (auto prepared = setup(options_.efsClientSource); !prepared) return prepared;
  // Without a mount made yet there is no state directory; that is no reason not to start.
  if (auto cleaned = removeLibwrapOption(options_.stateDir); !cleaned) {
    LOG_WARNING("Error removing libwrap option from state files: {}", cleaned.error());
  }
  try {
    loop_ = std::jthread([this] { runLoop(); });
  } catch (const std::system_error& e) {
    return util::Failf("cannot start the watchdog's supervisor thread: {}", e.what());
  }
  return {};
}

void execWatchdog::stop() {
  pid_t signalled = 0;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The child is not reaped while mu_ is held with childPid_ set, so the ID is still its.
    // Only the watchdog itself is signalled, not its group: tunnels it restarted serve mounts.
    if (childPid_ > 0 && ::kill(childPid_, SIGTERM) == 0) signalled = childPid_;
  }
  changed_.notify_all();
  if (signalled > 0) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, options_.stopGracePeriod,
                           [&] { return childPid_ != signalled; })) {
      ::kill(signalled, SIGKILL);
    }
  }
  if (loop_.joinable()) loop_.join();
}

util::Result<void> execWatchdog::setup(const std::string& efsClientSource) {
  // An earlier run that died half way through a rewrite left its temporary file behind.
  if (int removed = util::RemoveStrayTempFiles(efsUtilsCfgPath_); removed > 0) {
    VLOG(4, "Removed {} temporary files left in {} by an earlier run", removed, efsUtilsCfgPath_);
  }
  if (auto restored = restoreStaticFiles(); !restored) return restored;
  return updateConfig(efsClientSource);
}

util::Result<void> execWatchdog::restoreStaticFiles() {
  return copyWithoutOverwriting(efsUtilsStaticFilesPath_, efsUtilsCfgPath_);
}

util::Result<void> execWatchdog::updateConfig(const std::string& efsClientSource) {
  const std::string text = RenderEfsUtilsConfig(efsUtilsConfigFromEnvironment(efsClientSource));
  // Written beside the old file and renamed over it, so the helper never reads half a file.
  auto file = util::AtomicFile::Create(efsUtilsCfgPath_ + "/efs-utils.conf", 0666);
  if (!file) {
    return util::Failf("cannot create config file {} for efs-utils. Error: {}", efsUtilsCfgPath_,
                       file.error());
  }
  auto written = file->Write(text);
  if (written) written = file->Commit();
  if (!written) {
    return util::Failf("cannot update config {} for efs-utils. Error: {}", efsUtilsCfgPath_,
                       written.error());
  }
  return {};
}

void execWatchdog::runLoop() {
  int quickEnds = 0;  // in a row
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    const auto launched = Clock::now();
    metrics::WatchdogLaunches().Inc();
    if (auto ran = exec(); !ran) {
      LOG_ERROR("Process {} exits {}", execCmd_, ran.error());
    }
    metrics::WatchdogExits().Inc();
    const auto ranFor = std::chrono::duration_cast<milliseconds>(Clock::now() - launched);
    {
      // A watchdog ended by stop() is not announced as a quick end.
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (ranFor >= options_.quickExitWindow) {
      // It did its work for a while: take it back at once, as at the first launch.
      quickEnds = 0;
      continue;
    }
    // Ended (or never started) right away, so the next launch would most likely do the same:
    // wait, longer each time, instead of spinning a core and flooding the log.
    const auto pause =
        std::min(options_.relaunchPauseBase * (int64_t{1} << std::min(quickEnds, 20)),
                 options_.relaunchPauseCap);
    ++quickEnds;
    VLOG(4, "Process {} ended {}ms after its launch; launching it again in {}ms", execCmd_,
         ranFor.count(), pause.count());
    if (!pauseBeforeRelaunch(pause)) break;
  }
  VLOG(4, "stopping...");
}

bool execWatchdog::pauseBeforeRelaunch(milliseconds pause) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, pause, [&] { return stopping_; });
}

util::Result<void> execWatchdog::exec() {
  logRedirect out = newInfoRedirect(execCmd_);
  logRedirect err = newErrRedirect(execCmd_);
  std::vector<std::string> argv{execCmd_};
  argv.insert(argv.end(), execArgs_.begin(), execArgs_.end());

  std::optional<SupervisedChild> child;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that stop() takes, so a stop never misses a fresh child.
    if (stopping_) return {};
    auto spawned = SupervisedChild::Spawn(argv);
    if (!spawned) return util::Fail(spawned.error());
    child.emplace(std::move(*spawned));
    childPid_ = child->pid();
  }
  child->ForwardOutputUntilExit(out, err);
  {
    // Before the reap frees the process ID, so stop() cannot signal a stranger.
    std::lock_guard lock(mu_);
    childPid_ = 0;
  }
  changed_.notify_all();
  return child->Reap();
}

}  // namespace

std::unique_ptr<Watchdog> newExecWatchdog(const std::string& efsUtilsCfgPath,
                                          const std::string& efsUtilsStaticFilesPath,
                                          const std::string& execCmd,
                                          const std::vector<std::string>& execArgs,
                                          const ExecWatchdogOptions& options) {
  return std::make_unique<execWatchdog>(efsUtilsCfgPath, efsUtilsStaticFilesPath, execCmd, execArgs,
                                        options);
}

}  // namespace vellomir::efsutils
