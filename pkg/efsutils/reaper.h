// The tunnel process reaper: waits for the mount helper's tunnel processes once they are
// zombies, and, in a driver that is PID 1 or a child subreaper, for every other orphan too.
//
// The mount helper starts its TLS tunnels ("stunnel", "efs-proxy") so that they end up as
// children of the driver's process; when one ends, nothing else waits for it, and it would
// stay a zombie for the life of the node. The reaper is woken by SIGCHLD, looks through the
// process table and waits for every tunnel process in the zombie state, by its PID only.
// As PID 1 or a subreaper the driver also inherits every process whose parent died (the
// helper and its children when a mount command is killed at its time-out): those zombies are
// waited for as well, once the tunnels are done. Children that other code waits for (mount and
// umount commands, the watchdog) are tracked (util/tracked_children.h) and never touched: a
// blanket wait would steal their exit statuses.
//
// Example:
//   std::unique_ptr<Reaper> reaper = newReaper();   // SIGCHLD is noted from here on
//   reaper->start();                                 // returns at once; runs until stop()
#pragma once

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/format_to.h"
#include "pkg/util/posix.h"

namespace vellomir::efsutils {

// One process of the process table.
struct ProcEntry {
  pid_t pid = 0;
  std::string executable;  // the kernel's short name for it (at most 15 bytes)
  pid_t parent = 0;        // the parent's process ID, as the table numbers them
  char state = '?';        // 'R', 'S', 'D', 'Z' (a zombie), ...

  friend bool operator==(const ProcEntry&, const ProcEntry&) = default;
};

// Lists every process of the system, ordered by PID.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual util::Result<std::vector<ProcEntry>> List() = 0;
  // This process's ID as the table numbers processes.
  virtual pid_t Self() { return ::getpid(); }
};

// The process table as a /proc-style directory shows it: one directory per PID, each with a
// "stat" file. A process that ends while it is being read, or whose entry cannot be read or
// understood, is left out; only a directory that cannot be listed is an error.
class ProcFsTable : public ProcessTable {
 public:
  explicit ProcFsTable(std::string root = "/proc") : root_(std::move(root)) {}
  util::Result<std::vector<ProcEntry>> List() override;
  // From the directory's "self" link: a /proc of another PID namespace numbers processes its
  // own way. getpid() where the link cannot be read.
  pid_t Self() override;

 private:
  std::string root_;
};

// The PID, executable name, state and parent in the text of a /proc/PID/stat file:
// "PID (NAME) STATE PPID ...". NAME may hold spaces and parentheses itself, so it ends at the
// last ")".
util::Result<ProcEntry> ParseProcStat(std::string_view content);

class Reaper {
 public:
  // `procRoot` is where a process's status file is read ("/proc" outside tests). With
  // `reapOrphans`, every zombie child that no part of the driver tracks is waited for too.
  Reaper(std::unique_ptr<ProcessTable> table, std::string procRoot, bool reapOrphans = false);
  // Stops the loop and waits for it.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Runs the loop on a thread of its own and returns at once. A second call does nothing. The
  // error says why no thread could be made.
  util::Result<void> start();
  // Ends the loop and waits for its thread. Safe to call more than once, and before start().
  void stop();

  // When `entry` is a tunnel process in the zombie state, waits for it by its PID and returns
  // true, also when that wait fails (for example because the process is not our child; a
  // warning says so). Returns false for every other process.
  bool waitIfZombieStunnel(const ProcEntry& entry);

 private:
  void runLoop();
  // One look through the process table, waiting for every tunnel zombie in it, then (with
  // reapOrphans_) for every untracked zombie child.
  void reapTunnelZombies();
  void reapOrphans(const std::vector<ProcEntry>& procs);

  std::unique_ptr<ProcessTable> table_;
  const std::string procRoot_;
  const bool reapOrphans_;
  // Child-exit notifications: an eventfd that the SIGCHLD handler bumps. Reading it takes
  // every pending notification at once, so a burst of exits coalesces into one.
  util::UniqueFd sigs_;
  // The stop request: an eventfd that stop() bumps.
  util::UniqueFd stopCh_;
  std::mutex mu_;      // guards loop_ across start() and stop()
  std::jthread loop_;  // last: joined before the descriptors close
};

// A reaper over the system's process table, subscribed to SIGCHLD at once, so exits that
// happen before start() are not missed. It reaps orphans when this process is PID 1 or a
// child subreaper (see BecomeSubreaper).
std::unique_ptr<Reaper> newReaper();

// Makes this process the reaper of its orphaned descendants (PR_SET_CHILD_SUBREAPER) unless it
// is PID 1, which is that already; so a process that a killed mount command leaves behind is
// handed to the driver, and reaped, also where the driver is not PID 1 (the host's PID
// namespace, or a runtime shim above it).
util::Result<void> BecomeSubreaper();

// What the SIGCHLD handler does, for a process that reads SIGCHLD on a thread of its own
// (signalfd) instead of handling it: wakes every reaper. Safe from any thread.
void NoteChildExit();

}  // namespace vellomir::efsutils

// "{Pid:123 Executable:stunnel5}"
template <>
struct fmt::formatter<vellomir::efsutils::ProcEntry> : fmt::formatter<std::string_view> {
  auto format(const vellomir::efsutils::ProcEntry& e, fmt::format_context& ctx) const {
    return vellomir::util::FormatTo(ctx.out(), "{{Pid:{} Executable:{}}}", e.pid, e.executable);
  }
};
