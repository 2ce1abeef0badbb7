// Mount commands that an earlier process of the driver started and that are still running.
//
// The driver runs every mount command in a process group of its own, so the command outlives a
// driver that is killed (SIGKILL, a crash, a restart that does not end the old process's
// children) and mounts once it is done. A retried NodePublishVolume that mounted meanwhile would
// stack a second mount on the target, and a NodeUnpublishVolume that found nothing to unmount
// would leave the late mount behind. Such commands are found in the process table (a program
// named "mount" or "systemd-run", or a mount helper "mount.TYPE", with the target among its
// arguments) and waited for, so their result is adopted instead of raced.
//
// Example:
//   auto running = FindMountCommands(target);
//   if (running && !running->empty()) {
//     auto left = WaitForCommands(*running, deadline, stop);
//     if (!left.empty()) ... still running: answer Aborted, the caller retries ...
//   }
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/format_to.h"

namespace vellomir::mount {

struct RunningCommand {
  pid_t pid = 0;
  std::string program;  // the kernel's short name for it
  // When it started, in clock ticks after boot: tells the process from a later one that was
  // given the same ID.
  uint64_t startTime = 0;

  friend bool operator==(const RunningCommand&, const RunningCommand&) = default;
};

// The mount commands in the process table (/proc) that have `target`, exactly, as one of their
// arguments; this process is never one of them. Processes that end, or cannot be read, while
// they are looked at are left out; only a process table that cannot be listed is an error.
util::Result<std::vector<RunningCommand>> FindMountCommands(const std::string& target);

// Waits until each of `commands` has ended, until `deadline` at most, and returns those still
// running then (all that are left when `stop` is requested).
std::vector<RunningCommand> WaitForCommands(const std::vector<RunningCommand>& commands,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::stop_token stop = {});

}  // namespace vellomir::mount

// "mount (PID 1234)"
template <>
struct fmt::formatter<vellomir::mount::RunningCommand> : fmt::formatter<std::string_view> {
  auto format(const vellomir::mount::RunningCommand& c, fmt::format_context& ctx) const {
    return vellomir::util::FormatTo(ctx.out(), "{} (PID {})", c.program, c.pid);
  }
};
