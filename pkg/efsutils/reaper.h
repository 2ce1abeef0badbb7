// The tunnel process reaper: waits for the mount helper's tunnel processes once they are
// zombies.
//
// The mount helper starts its TLS tunnels ("stunnel", "efs-proxy") so that they end up as
// children of the driver's process; when one ends, nothing else waits for it, and it would
// stay a zombie for the life of the node. The reaper is woken by SIGCHLD, looks through the
// process table and waits for every tunnel process in the zombie state, by its PID only.
// Children that other code waits for (mount and umount commands, the watchdog) are never
// touched: a blanket wait would steal their exit statuses.
//
// Example:
//   std::unique_ptr<Reaper> reaper = newReaper();   // SIGCHLD is noted from here on
//   reaper->start();                                 // returns at once; runs until stop()
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/posix.h"

namespace vellomir::efsutils {

// One process of the process table.
struct ProcEntry {
  pid_t pid = 0;
  std::string executable;  // the kernel's short name for it (at most 15 bytes)

  friend bool operator==(const ProcEntry&, const ProcEntry&) = default;
};

// Lists every process of the system, ordered by PID.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual util::Result<std::vector<ProcEntry>> List() = 0;
};

// The process table as a /proc-style directory shows it: one directory per PID, each with a
// "stat" file. A process that ends while it is being read, or whose entry cannot be read or
// understood, is left out; only a directory that cannot be listed is an error.
class ProcFsTable : public ProcessTable {
 public:
  explicit ProcFsTable(std::string root = "/proc") : root_(std::move(root)) {}
  util::Result<std::vector<ProcEntry>> List() override;

 private:
  std::string root_;
};

// The PID and executable name in the text of a /proc/PID/stat file: "PID (NAME) STATE ...".
// NAME may hold spaces and parentheses itself, so it ends at the last ")".
util::Result<ProcEntry> ParseProcStat(std::string_view content);

class Reaper {
 public:
  // `procRoot` is where a process's status file is read ("/proc" outside tests).
  Reaper(std::unique_ptr<ProcessTable> table, std::string procRoot);
  // Stops the loop and waits for it.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Runs the loop on a thread of its own and returns at once. A second call does nothing.
  void start();
  // Ends the loop and waits for its thread. Safe to call more than once, and before start().
  void stop();

  // When `entry` is a tunnel process in the zombie state, waits for it by its PID and returns
  // true, also when that wait fails (for example because the process is not our child; a
  // warning says so). Returns false for every other process.
  bool waitIfZombieStunnel(const ProcEntry& entry);

 private:
  void runLoop();
  // One look through the process table, waiting for every tunnel zombie in it.
  void reapTunnelZombies();

  std::unique_ptr<ProcessTable> table_;
  const std::string procRoot_;
  // Child-exit notifications: an eventfd that the SIGCHLD handler bumps. Reading it takes
  // every pending notification at once, so a burst of exits coalesces into one.
  util::UniqueFd sigs_;
  // The stop request: an eventfd that stop() bumps.
  util::UniqueFd stopCh_;
  std::mutex mu_;      // guards loop_ across start() and stop()
  std::jthread loop_;  // last: joined before the descriptors close
};

// A reaper over the system's process table, subscribed to SIGCHLD at once, so exits that
// happen before start() are not missed.
std::unique_ptr<Reaper> newReaper();

}  // namespace vellomir::efsutils

// "{Pid:123 Executable:stunnel5}"
template <>
struct fmt::formatter<vellomir::efsutils::ProcEntry> : fmt::formatter<std::string_view> {
  auto format(const vellomir::efsutils::ProcEntry& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Pid:{} Executable:{}}}", e.pid, e.executable);
  }
};
