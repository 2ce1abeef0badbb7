// NodeUnpublishVolume: unmounts a target until it is no longer a mount point.
#include <fmt/format.h>

#include "pkg/driver/driver.h"
#include "pkg/flags/go_syntax.h"
#include "pkg/log/log.h"
#include "pkg/mount/unmount_until_gone.h"
#include "pkg/util/quote.h"
#include "pkg/util/remove_tree.h"
#include "pkg/util/sanitize.h"

namespace vellomir::driver {
namespace {

grpc::Status Error(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

// CSI asks the plugin to remove the target it created on publish. Only an empty directory
// goes: anything else at the path was not made by the driver, or still holds a mount.
void removeTarget(const std::string& target) {
  if (auto removed = util::RemoveEmptyDir(target); !removed) {
    LOG_WARNING("NodeUnpublishVolume: could not remove the target: {}", removed.error());
  }
}

}  // namespace

grpc::Status Driver::NodeUnpublishVolume(grpc::ServerContext* ctx,
                                         const csi::v1::NodeUnpublishVolumeRequest* req,
                                         csi::v1::NodeUnpublishVolumeResponse*) {
  VLOG(4, "NodeUnpublishVolume: called with args {}",
       util::SanitizeRequest(*req).ShortDebugString());
  const std::string& target = req->target_path();
  if (target.empty()) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "Target path not provided");
  }

  // Not while a publish of the target is under way, or a mount command of an earlier driver
  // process: it would mount after this call answered.
  const mount::TargetLocks::Held held = targetLocks_.TryLock(target);
  if (!held) {
    return Error(
        grpc::StatusCode::ABORTED,
        fmt::format("An operation on target {} is already in progress", util::Quote(target)));
  }
  if (auto waited = awaitEarlierMountCommands(ctx, "NodeUnpublishVolume", target); !waited.ok()) {
    return waited;
  }

  // Whether the target is mounted comes from the mount table, never from the target: a dead
  // or hung file system there would fail or hold the look.
  auto mounts = mounter_->MountCount(target);
  if (!mounts) {
    return Error(grpc::StatusCode::INTERNAL,
                 fmt::format("failed to check if volume is mounted: {}", mounts.error()));
  }
  if (forceUnmountAfterTimeout_) {
    VLOG(5, "NodeUnpublishVolume: will retry unmount {} with force after timeout {}", target,
         flags::FormatDuration(unmountTimeout_));
    auto gone =
        mount::UnmountUntilGone(*mounter_, target, {.force = true, .timeout = unmountTimeout_});
    if (!gone) {
      const auto code = util::Is(gone.error(), mount::ErrCommandStopped)
                            ? grpc::StatusCode::UNAVAILABLE
                            : grpc::StatusCode::INTERNAL;
      return Error(code, fmt::format("Could not unmountWithForce {}: {}", util::Quote(target),
                                     gone.error()));
    }
  } else {
    if (*mounts == 0) {
      VLOG(5, "NodeUnpublishVolume: {} target not mounted", target);
      removeTarget(target);
      // Unmounted by hand, or by an unpublish whose answer was lost: its publication ends.
      endPublication(req->volume_id(), target);
      return grpc::Status::OK;
    }
    VLOG(5, "NodeUnpublishVolume: unmounting {}", target);
    auto gone = mount::UnmountUntilGone(
        *mounter_, target,
        {.force = false, .timeout = unmountTimeout_, .probeTimeout = kMountProbeTimeout});
    if (!gone) {
      const auto code = util::Is(gone.error(), mount::ErrCommandStopped)
                            ? grpc::StatusCode::UNAVAILABLE
                            : grpc::StatusCode::INTERNAL;
      return Error(code,
                   fmt::format("Could not unmount {}: {}", util::Quote(target), gone.error()));
    }
  }
  VLOG(5, "NodeUnpublishVolume: {} unmounted", target);
  removeTarget(target);

  endPublication(req->volume_id(), target);
  return grpc::Status::OK;
}

}  // namespace vellomir::driver
