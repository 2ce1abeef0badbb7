// DeleteVolume: deletes a volume's access point and, when asked for, its root directory.
#include <fmt/format.h>

#include "pkg/driver/controller.h"
#include "pkg/driver/driver.h"
#include "pkg/driver/grpc_status.h"
#include "pkg/log/log.h"
#include "pkg/util/path.h"
#include "pkg/util/quote.h"
#include "pkg/util/remove_tree.h"
#include "pkg/util/sanitize.h"
#include "pkg/volume/volume_rules.h"

namespace vellomir::driver {
namespace {

grpc::Status Error(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

grpc::Status AccessDenied(const util::Error& err) {
  return Error(
      grpc::StatusCode::UNAUTHENTICATED,
      fmt::format("Access Denied. Please ensure you have the right AWS permissions: {}", err));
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

// Removes the access point's root directory below the file system mounted at `fsRoot`. A root
// directory that is the file system's root, or that would lie outside it, is never removed.
// An error when the tree is not wholly gone (the call's deadline cut the removal, or entries
// could not be removed): the access point must then stay, so that a retry carries on.
util::Result<void> RemoveAccessPointRootDir(const util::Context& ctx, const std::string& fsRoot,
                                            const std::string& accessPointId,
                                            const std::string& rootDir) {
  std::string cleaned = util::CleanPath(rootDir);
  if (!cleaned.starts_with("/") || cleaned == "/") {
    LOG_WARNING(
        "DeleteVolume: not removing the root directory {} of access point {}: it is not a "
        "directory below the file system's root",
        util::Quote(rootDir), accessPointId);
    return {};
  }
  auto removed = util::RemoveTree(fsRoot, cleaned, ctx);
  if (!removed) return util::Fail(removed.error());
  return {};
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
    VLOG(5, "DeleteVolume: Failed to parse volumeID: {}, err: {}, returning success", volId,
         StatusText(parsed.error()));
    return grpc::Status::OK;
  }
  const std::string& fileSystemId = parsed->fileSystemId;
  const std::string& accessPointId = parsed->accessPointId;
  if (accessPointId.empty()) {
    VLOG(5, "DeleteVolume: No Access Point for volume {}, returning success", volId);
    return grpc::Status::OK;
  }
  // The ID names a directory on this host below; no access point of the service looks
  // otherwise, so nothing can exist to delete.
  if (!volume::isValidAccessPointId(accessPointId)) {
    VLOG(5,
         "DeleteVolume: Failed to parse volumeID: {}, err: invalid access point ID {}, returning "
         "success",
         volId, util::Quote(accessPointId));
    return grpc::Status::OK;
  }

  // Declared before the clean-up, so the clean-up runs first and the lock goes last.
  provision::ScopedKeyLock lock(lockManager_, accessPointId);
  if (!lock.Lock(std::chrono::seconds(provision::ApLockWaitTimeSec))) {
    return Error(grpc::StatusCode::INTERNAL,
                 fmt::format("Could not take the lock to delete access point: {}", accessPointId));
  }

  std::optional<TemporaryMountCleanup> cleanup;
  if (deleteAccessPointRootDir_) {
    const std::string fsRoot = "/var/lib/csi/pv/" + accessPointId;
    cleanup.emplace(*mounter_, fsRoot);

    auto accessPoint = cloud.DescribeAccessPoint(ctx, accessPointId);
    if (!accessPoint) {
      if (util::Is(accessPoint.error(), cloud::ErrAccessDenied)) {
        return AccessDenied(accessPoint.error());
      }
      if (util::Is(accessPoint.error(), cloud::ErrNotFound)) {
        VLOG(5, "DeleteVolume: Access Point {} not found, returning success", accessPointId);
        return grpc::Status::OK;
      }
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Could not get describe Access Point: {} , error: {}", accessPointId,
                               accessPoint.error()));
    }

    std::vector<std::string> mountOptions = {"tls", "iam"};
    if (!choice->roleArn.empty()) {
      if (choice->crossAccountDNSEnabled) {
        mountOptions.push_back("crossaccount");
      } else if (auto target = cloud.DescribeMountTargets(ctx, fileSystemId, ""); target) {
        mountOptions.push_back("mounttargetip=" + target->IPAddress);
      } else {
        LOG_WARNING(
            "Failed to describe mount targets for file system {}. Skip using `mounttargetip` "
            "mount option: {}",
            fileSystemId, target.error());
      }
    }

    if (auto made = mounter_->MakeDir(fsRoot); !made) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Could not create dir {}: {}", util::Quote(fsRoot), made.error()));
    }
    auto notMounted = mounter_->IsLikelyNotMountPoint(fsRoot);
    if (!notMounted) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Could not check if {} is mounted: {}", util::Quote(fsRoot),
                               notMounted.error()));
    }
    if (*notMounted) {
      if (auto mounted = mounter_->Mount(fileSystemId, fsRoot, "efs", mountOptions); !mounted) {
        return Error(grpc::StatusCode::INTERNAL,
                     fmt::format("Could not mount {} at {}: {}", util::Quote(fileSystemId),
                                 util::Quote(fsRoot), mounted.error()));
      }
    }

    if (auto removed =
            RemoveAccessPointRootDir(ctx, fsRoot, accessPointId, accessPoint->AccessPointRootDir);
        !removed) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Could not delete the root directory of access point {}: {}",
                               accessPointId, removed.error()));
    }

    if (auto done = mounter_->Unmount(fsRoot); !done) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Could not unmount {}: {}", util::Quote(fsRoot), done.error()));
    }
    if (auto removed = util::RemoveEmptyDir(fsRoot); !removed) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Could not delete {}: {}", util::Quote(fsRoot), removed.error()));
    }
    cleanup->Completed();
  }

  if (auto deleted = cloud.DeleteAccessPoint(ctx, accessPointId); !deleted) {
    if (util::Is(deleted.error(), cloud::ErrAccessDenied)) return AccessDenied(deleted.error());
    if (!util::Is(deleted.error(), cloud::ErrNotFound)) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Failed to Delete volume {}: {}", volId, deleted.error()));
    }
    VLOG(5, "DeleteVolume: Access Point not found, returning success");
  }
  return grpc::Status::OK;
}

}  // namespace vellomir::driver
