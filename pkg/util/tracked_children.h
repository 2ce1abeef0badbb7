// The children that some part of the driver waits for by their process ID.
//
// The driver runs as PID 1 of its container, or as a child subreaper: every process whose
// parent dies is handed to it, and only it can reap them. A blanket wait would steal the exit
// status of a child that other code waits for (a mount command, the watchdog), so every such
// child is tracked here from the moment it starts (SpawnChild does it) until its owner has
// waited for it, and the orphan reaper waits only for children that nobody tracks.
//
// Example:
//   pid_t pid = *SpawnChild(argv, out, err);   // tracked from the start
//   waitpid(pid, &status, 0);
//   ForgetChild(pid);                          // now the orphan reaper may take the next one
#pragma once

#include <sys/types.h>

#include <functional>

#include "pkg/util/error.h"

namespace vellomir::util {

// Runs `start` (which starts a child and returns its process ID) with the tracking lock held,
// and tracks the new child before any reaper can look at it.
Result<pid_t> StartTrackedChild(const std::function<Result<pid_t>()>& start);

// Called by the owner once it has waited for `pid`, or learned that nothing is left to wait
// for. Each start is forgotten once.
void ForgetChild(pid_t pid);

// Waits for `pid` when it is a child that has ended and that nobody tracks; true when it was
// reaped. Never blocks, and never takes a tracked child.
bool ReapIfUntracked(pid_t pid);

// Sends `signal` to every tracked child and returns how many there were: the last step of a
// shutdown that ran out of time, so no child outlives the driver unnoticed.
size_t SignalTrackedChildren(int signal);

}  // namespace vellomir::util
