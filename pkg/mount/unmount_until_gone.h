// Unmounting a target until it is no longer a mount point, whatever state its file system is
// in.
//
// A target may hold more than one mount (stacked by a retried mount, or by an earlier process of
// the driver), and its file system may be dead (ENOTCONN, ESTALE, EIO) or hung. One unmount
// command takes away the top mount at most, so unmounting goes on until the mount table no
// longer lists the target. Whether a mount point is listed is read from the table, never from
// the target itself.
//
// Example:
//   auto gone = UnmountUntilGone(mounter, target, {.force = true, .timeout = 30s});
//   if (!gone) return Internal(gone.error());
#pragma once

#include <chrono>
#include <string>

#include "pkg/mount/mounter.h"
#include "pkg/util/error.h"

namespace vellomir::mount {

struct UnmountPolicy {
  // Each mount is unmounted with UnmountWithForce (a plain unmount stopped after `timeout`,
  // then a forced one) and, if it still stands, detached. Without it: a plain Unmount, and the
  // forced way only for a mount whose file system is dead; a hung one is left alone and
  // reported.
  bool force = false;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // How long the file system at the target may take to answer a stat before it counts as hung
  // (only asked without `force`).
  std::chrono::milliseconds probeTimeout = std::chrono::seconds(3);
};

// Unmounts `target` until the mount table no longer lists it, at most a few rounds. An error
// says what stopped it; a target that is not mounted is success at once.
util::Result<void> UnmountUntilGone(Mounter& mounter, const std::string& target,
                                    const UnmountPolicy& policy);

}  // namespace vellomir::mount
