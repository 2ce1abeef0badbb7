// DeleteVolume: deletes a volume's access point and, when asked for, its root directory.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "pkg/driver/controller.h"
#include "pkg/driver/delete_volume_root_dir.h"
#include "pkg/driver/driver.h"
#include "pkg/driver/grpc_status.h"
#include "pkg/log/log.h"
#include "pkg/mount/unmount_until_gone.h"
#include "pkg/util/echo.h"
#include "pkg/util/quote.h"
#include "pkg/util/remove_tree.h"  // RemoveEmptyDir
#include "pkg/util/sanitize.h"
#include "pkg/volume/volume_rules.h"

namespace vellomir::driver {
namespace {

grpc::Status Error(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

grpc::Status AccessDenied(const util::Error& err) {
  return Error(grpc::StatusCode::UNAUTHENTICATED,
               fmt::format("Access Denied. Please ensure you have the right AWS permissions: {}",
                           util::EchoError(err)));
}

// Unmounts and removes the temporary mount directory when the removal did not finish.
class TemporaryMountCleanup {
 public:
  TemporaryMountCleanup(mount::Mounter& mounter, std::string fsRoot)
      : mounter_(mounter), fsRoot_(std::move(fsRoot)) {}
  ~TemporaryMountCleanup() {
    if (deleteCompleted_) return;
    auto notMounted = mounter_.IsLikelyNotMountPoint(fsRoot_);
    if (!notMounted) return;
    if (!*notMounted) {
      if (auto done = mounter_.Unmount(fsRoot_); !done) {
        LOG_WARNING("Failed to unmount {}: {}", fsRoot_, done.error());
        return;
      }
    }
    if (auto removed = util::RemoveEmptyDir(fsRoot_); !removed) {
      LOG_WARNING("Failed to remove {}: {}", fsRoot_, removed.error());
    }
  }
  TemporaryMountCleanup(const TemporaryMountCleanup&) = delete;
  TemporaryMountCleanup& operator=(const TemporaryMountCleanup&) = delete;

  void Completed() { deleteCompleted_ = true; }

 private:
  mount::Mounter& mounter_;
  std::string fsRoot_;
  bool deleteCompleted_ = false;
};

// Mounts the whole file system at `fsRoot`, carries out the plan below it, and unmounts.
// On failure the mount is left to the caller's TemporaryMountCleanup.
grpc::Status removeWithTemporaryMount(const util::Context& ctx, mount::Mounter& mounter,
                                      const CloudChoice& choice, const std::string& fileSystemId,
                                      const std::string& accessPointId, const std::string& fsRoot,
                                      const RootDirPlan& plan,
                                      std::chrono::nanoseconds unmountTimeout) {
  std::vector<std::string> mountOptions = {"tls", "iam"};
  if (!choice.roleArn.empty()) {
    if (choice.crossAccountDNSEnabled) {
      mountOptions.push_back("crossaccount");
    } else if (auto target = choice.cloud->DescribeMountTargets(ctx, fileSystemId, ""); target) {
      mountOptions.push_back("mounttargetip=" + target->IPAddress);
    } else {
      LOG_WARNING(
          "Failed to describe mount targets for file system {}. Skip using `mounttargetip` "
          "mount option: {}",
          fileSystemId, util::EchoError(target.error()));
    }
  }

  // A mount already standing there was left by an earlier attempt whose unmount failed, or by
  // an earlier process: live, dead or hung, stacked or not, with options that may not be this
  // call's. The directory is the driver's own, so the mount goes, forced if need be, and a
  // fresh one is made. Read from the mount table: a look at the path fails or hangs on a dead
  // or hung file system.
  auto mounts = mounter.MountCount(fsRoot);
  if (!mounts) {
    return Error(grpc::StatusCode::INTERNAL,
                 fmt::format("Could not check if {} is mounted: {}", util::Quote(fsRoot),
                             util::EchoError(mounts.error())));
  }
  if (*mounts > 0) {
    LOG_WARNING("DeleteVolume: {} holds {} mount(s) left by an earlier attempt; unmounting them",
                fsRoot, *mounts);
    if (auto gone =
            mount::UnmountUntilGone(mounter, fsRoot, {.force = true, .timeout = unmountTimeout});
        !gone) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Could not unmount what an earlier attempt left at {}: {}",
                               util::Quote(fsRoot), util::EchoError(gone.error())));
    }
  }
  if (auto made = mounter.MakeDir(fsRoot); !made) {
    return Error(grpc::StatusCode::INTERNAL,
                 fmt::format("Could not create dir {}: {}", util::Quote(fsRoot),
                             util::EchoError(made.error())));
  }
  if (auto mounted = mounter.Mount(fileSystemId, fsRoot, "efs", mountOptions); !mounted) {
    return Error(grpc::StatusCode::INTERNAL,
                 fmt::format("Could not mount {} at {}: {}", util::Quote(fileSystemId),
                             util::Quote(fsRoot), util::EchoError(mounted.error())));
  }

  if (grpc::Status done = carryOutRootDirPlan(ctx, plan, fsRoot, accessPointId); !done.ok()) {
    return done;
  }

  if (auto done = mounter.Unmount(fsRoot); !done) {
    return Error(grpc::StatusCode::INTERNAL,
                 fmt::format("Could not unmount {}: {}", util::Quote(fsRoot),
                             util::EchoError(done.error())));
  }
  if (auto removed = util::RemoveEmptyDir(fsRoot); !removed) {
    return Error(grpc::StatusCode::INTERNAL,
                 fmt::format("Could not delete {}: {}", util::Quote(fsRoot),
                             util::EchoError(removed.error())));
  }
  return grpc::Status::OK;
}

// How long a deletion waits for its file system's turn to decide about a root directory: as
// long as the call may last.
std::chrono::milliseconds LockWait(const util::Context& ctx) {
  if (!ctx.HasDeadline()) return std::chrono::minutes(10);
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining()));
}

}  // namespace

grpc::Status Driver::DeleteVolume(grpc::ServerContext* serverCtx,
                                  const csi::v1::DeleteVolumeRequest* req,
                                  csi::v1::DeleteVolumeResponse*) {
  util::Context ctx = RequestContext(serverCtx);
  auto choice = getCloud(ctx, req->secrets(), *this);
  if (!choice) return choice.error();
  cloud::Cloud& cloud = *choice->cloud;

  VLOG(4, "DeleteVolume: called with args {}", util::SanitizeRequest(*req).ShortDebugString());
  const std::string& volId = req->volume_id();
  if (volId.empty()) return Error(grpc::StatusCode::INVALID_ARGUMENT, "Volume ID not provided");

  auto parsed = volume::parseVolumeId(volId);
  if (!parsed) {
    VLOG(5, "DeleteVolume: Failed to parse volumeID: {}, err: {}, returning success",
         util::EchoValue(volId), util::EchoValue(StatusText(parsed.error())));
    return grpc::Status::OK;
  }
  const std::string& fileSystemId = parsed->fileSystemId;
  const std::string& accessPointId = parsed->accessPointId;
  if (accessPointId.empty()) {
    VLOG(5, "DeleteVolume: No Access Point for volume {}, returning success",
         util::EchoValue(volId));
    return grpc::Status::OK;
  }
  // The ID names a directory on this host below; no access point of the service looks
  // otherwise, so nothing can exist to delete.
  if (!volume::isValidAccessPointId(accessPointId)) {
    VLOG(5,
         "DeleteVolume: Failed to parse volumeID: {}, err: invalid access point ID {}, returning "
         "success",
         util::EchoValue(volId), util::EchoQuoted(accessPointId));
    return grpc::Status::OK;
  }

  // Declared before the clean-up, so the clean-up runs first and the lock goes last.
  provision::ScopedKeyLock lock(lockManager_, accessPointId);
  if (!lock.Lock(std::chrono::seconds(provision::ApLockWaitTimeSec))) {
    return Error(grpc::StatusCode::INTERNAL,
                 fmt::format("Could not take the lock to delete access point: {}", accessPointId));
  }

  // Held until the call ends, so that the removal below is over before another sharer decides.
  std::optional<provision::ScopedKeyLock> decision;
  std::optional<TemporaryMountCleanup> cleanup;
  const std::string fsRoot = "/var/lib/csi/pv/" + accessPointId;
  if (deleteAccessPointRootDir_) cleanup.emplace(*mounter_, fsRoot);

  // Described in both modes: a volume ID that names another file system than the access
  // point's was made up or mistyped, and is no volume of this driver.
  auto accessPoint = cloud.DescribeAccessPoint(ctx, accessPointId);
  if (!accessPoint) {
    if (util::Is(accessPoint.error(), cloud::ErrAccessDenied)) {
      return AccessDenied(accessPoint.error());
    }
    if (util::Is(accessPoint.error(), cloud::ErrNotFound)) {
      VLOG(5, "DeleteVolume: Access Point {} not found, returning success", accessPointId);
      accessPointDeletions_.Forget(accessPointId);
      return grpc::Status::OK;
    }
    return Error(grpc::StatusCode::INTERNAL,
                 fmt::format("Could not get describe Access Point: {} , error: {}", accessPointId,
                             util::EchoError(accessPoint.error())));
  }
  if (accessPoint->FileSystemId != fileSystemId) {
    LOG_WARNING(
        "DeleteVolume: volume {} names file system {}, but access point {} belongs to file "
        "system {}: no such volume, nothing removed or deleted, returning success",
        util::EchoValue(volId), util::EchoValue(fileSystemId), accessPointId,
        util::EchoValue(accessPoint->FileSystemId));
    if (cleanup) cleanup->Completed();
    return grpc::Status::OK;
  }
  // From here until the access point is gone, across failed attempts, reuse never hands it out
  // and sharers of its root directory do not count it as a user.
  accessPointDeletions_.Commit(accessPointId);

  if (deleteAccessPointRootDir_) {
    decision.emplace(accessPointDeletions_.DecisionLocks(), fileSystemId);
    if (!decision->Lock(LockWait(ctx))) {
      return Error(grpc::StatusCode::ABORTED,
                   fmt::format("Another deletion in file system {} is still deciding about or "
                               "removing its root directory; retry the deletion of access point {}",
                               util::EchoValue(fileSystemId), accessPointId));
    }
    auto plan = planRootDir(ctx, cloud, *accessPoint, accessPointDeletions_);
    if (!plan || plan->step == RootDirPlan::Step::kKeep) {
      cleanup->Completed();  // nothing was mounted
      if (!plan) return plan.error();
    } else if (grpc::Status done =
                   removeWithTemporaryMount(ctx, *mounter_, *choice, fileSystemId, accessPointId,
                                            fsRoot, *plan, unmountTimeout_);
               !done.ok()) {
      return done;
    } else {
      cleanup->Completed();
    }
  }

  util::Result<void> deleted;
  {
    provision::AccessPointDeletions::Removal removal(accessPointDeletions_, fileSystemId);
    deleted = cloud.DeleteAccessPoint(ctx, accessPointId);
  }
  if (!deleted) {
    if (util::Is(deleted.error(), cloud::ErrAccessDenied)) return AccessDenied(deleted.error());
    if (!util::Is(deleted.error(), cloud::ErrNotFound)) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Failed to Delete volume {}: {}", util::EchoValue(volId),
                               util::EchoError(deleted.error())));
    }
    VLOG(5, "DeleteVolume: Access Point not found, returning success");
  }
  accessPointDeletions_.Forget(accessPointId);
  return grpc::Status::OK;
}

}  // namespace vellomir::driver
