// pkg/efsutils: what a node does for the external EFS mount helper (its configuration directory
// and files, the supervised watchdog and its log forwarding, the tunnel reaper). Depends only
// on pkg/metrics, pkg/log and pkg/util.
//
// The mount helper's watchdog supervisor.
//
// The EFS mount helper needs its configuration file, its CA certificate and its watchdog
// process (which renews tunnel certificates and restarts broken tunnels) beside every mount.
// start() prepares the files in the helper's configuration directory and then keeps the
// watchdog running for the life of the driver:
//   - static files are copied in without overwriting local changes; the certificate is always
//     replaced;
//   - "efs-utils.conf" is written from the built-in template (see efs_utils_config.h);
//   - the obsolete "libwrap = no" is removed from the helper's tunnel files;
//   - the watchdog is launched, waited for and launched again whenever it ends. A watchdog
//     that ends soon after its launch (or cannot be launched at all) is launched again after a
//     pause that doubles with each such quick end, so a broken installation costs neither a
//     core nor the log; one that ran for a while is launched again at once.
// Files are replaced atomically (a new file renamed over the old), so the helper never reads
// a half-written file.
//
// Example (what the driver does at start-up):
//   auto watchdog = newExecWatchdog("/etc/amazon/efs", "/etc/amazon/efs-static-files/",
//                                   "amazon-efs-mount-watchdog", {},
//                                   {.efsClientSource = GetVersion().EfsClientSource});
//   if (auto started = watchdog->start(); !started) return started;
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace vellomir::efsutils {

class Watchdog {
 public:
  virtual ~Watchdog() = default;
  // Writes the helper's files and starts supervision. Call once. On an error nothing runs.
  virtual util::Result<void> start() = 0;
  // Ends supervision: the running watchdog gets SIGTERM, then SIGKILL after a grace period, is
  // reaped, and the supervision task is joined. Safe to call more than once, or never (the
  // destructor stops too).
  virtual void stop() = 0;
};

struct ExecWatchdogOptions {
  // Written to "[client-info]" of the configuration; the driver passes its build setting.
  std::string efsClientSource{};
  // Where the helper keeps one tunnel configuration file per mount.
  std::string stateDir = "/var/run/efs";
  // A launch that ends sooner than this after its start counts as a quick end.
  std::chrono::milliseconds quickExitWindow = std::chrono::seconds(10);
  // The pause after the first quick end in a row; it doubles with each further one, up to
  // the cap.
  std::chrono::milliseconds relaunchPauseBase = std::chrono::milliseconds(100);
  std::chrono::milliseconds relaunchPauseCap = std::chrono::seconds(30);
  // How long stop() waits after SIGTERM before it sends SIGKILL.
  std::chrono::milliseconds stopGracePeriod = std::chrono::seconds(5);
};

// A supervisor for `execCmd` (looked up on PATH unless it holds a "/") with `execArgs`, for the
// helper's configuration directory `efsUtilsCfgPath` and the static files directory
// `efsUtilsStaticFilesPath`. Nothing happens before start().
std::unique_ptr<Watchdog> newExecWatchdog(const std::string& efsUtilsCfgPath,
                                          const std::string& efsUtilsStaticFilesPath,
                                          const std::string& execCmd,
                                          const std::vector<std::string>& execArgs,
                                          const ExecWatchdogOptions& options = {});

}  // namespace vellomir::efsutils
