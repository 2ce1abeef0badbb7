#include "pkg/mount/unmount_until_gone.h"

#include "pkg/log/log.h"
#include "pkg/mount/path_probe.h"

namespace vellomir::mount {
namespace {

// More mounts than this stacked on one target are not the work of retries.
constexpr int kMaxRounds = 8;

// The forced way for one mount: a plain unmount for `timeout`, then a forced one; a mount that
// still stands (a forced unmount of a busy FUSE or NFS mount aborts its requests but leaves it)
// is detached.
util::Result<void> ForceOne(Mounter& mounter, const std::string& target,
                            std::chrono::nanoseconds timeout) {
  auto forced = mounter.UnmountWithForce(target, timeout);
  if (forced && mounter.MountCount(target).value_or(1) == 0) return {};
  if (!forced && util::Is(forced.error(), ErrCommandStopped)) return forced;
  return mounter.UnmountDetached(target);
}

}  // namespace

util::Result<void> UnmountUntilGone(Mounter& mounter, const std::string& target,
                                    const UnmountPolicy& policy) {
  for (int round = 0; round < kMaxRounds; ++round) {
    auto count = mounter.MountCount(target);
    if (!count) return util::Fail(count.error());
    if (*count == 0) return {};
    if (policy.force) {
      if (auto done = ForceOne(mounter, target, policy.timeout); !done) return done;
      continue;
    }
    const PathProbe probe = ProbePath(target, policy.probeTimeout);
    switch (probe.health) {
      case PathHealth::kHung:
        return util::Failf(
            "{}; a hung mount is detached only with -force-unmount-after-timeout (or by hand: "
            "umount -l {})",
            Describe(probe), target);
      case PathHealth::kCorrupted:
        LOG_WARNING("The mount at {} is dead ({}); forcing its unmount", target, Describe(probe));
        if (auto done = ForceOne(mounter, target, policy.timeout); !done) return done;
        break;
      case PathHealth::kHealthy:
      case PathHealth::kFailed:
        if (auto done = mounter.Unmount(target); !done) return done;
        break;
    }
  }
  auto count = mounter.MountCount(target);
  if (!count) return util::Fail(count.error());
  if (*count == 0) return {};
  return util::Failf("{} is still mounted after {} unmounts ({} left)", target, kMaxRounds, *count);
}

}  // namespace vellomir::mount
