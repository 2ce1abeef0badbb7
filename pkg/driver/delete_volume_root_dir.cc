/*
 * Decides what happens to a deleted volume's root directory, then does it. The decision goes from
 * checks on the access point itself to one listing of the file system's access points, and yields
 * a plan that DeleteVolume reads before it mounts anything; the second half acts on that plan
 * below the temporary mount. The caller commits its own access point to `deletions` first and
 * holds the file system's decision lock across both halves, so no other deletion that takes this
 * lock can decide in between.
 */
#include "pkg/driver/delete_volume_root_dir.h"

#include <fmt/format.h>

#include <chrono>

#include "pkg/driver/access_point_tags.h"
#include "pkg/log/log.h"
#include "pkg/provision/root_dir_policy.h"
#include "pkg/util/echo.h"
#include "pkg/util/path.h"
#include "pkg/util/remove_tree.h"
#include "pkg/util/rename_below.h"

namespace vellomir::driver {
namespace {

using Step = RootDirPlan::Step;

// Another access point at or below `rootDir` that still uses it, from one listing of the file
// system.
std::expected<const cloud::AccessPoint*, grpc::Status> findOtherUser(
    const util::Context& ctx, cloud::Cloud& cloud, const cloud::AccessPoint& self,
    const std::string& rootDir, const provision::AccessPointDeletions& deletions,
    std::vector<cloud::AccessPoint>& listed) {
  auto list = cloud.ListAccessPoints(ctx, self.FileSystemId);
  if (!list) {
    return std::unexpected(grpc::Status(
        grpc::StatusCode::INTERNAL,
        fmt::format("Could not list the access points of file system {} to check that no other "
                    "volume uses {}: {}",
                    util::EchoValue(self.FileSystemId), util::EchoQuoted(rootDir),
                    util::EchoError(list.error()))));
  }
  // The result is a pointer that the caller still reads, so the entries live in the caller's
  // vector rather than in a local one. `deletions` is consulted after the listing, so a deletion
  // committed while the listing ran is seen too.
  listed = std::move(*list);
  std::erase_if(listed, [&](const cloud::AccessPoint& ap) {
    // The caller has already committed this access point, so without this line it would be dropped
    // and logged as if it were another one. The search below is given its ID instead.
    if (ap.AccessPointId == self.AccessPointId) return false;
    // When two volumes share /teams/team-a and both deletions are committed, the first to get its
    // turn disregards the other and removes the directory; counting each other, both would keep it
    // and the data would stay behind.
    if (cloud::IsDying(ap) || deletions.Committed(ap.AccessPointId)) {
      VLOG(4, "DeleteVolume: access point {} does not count as a user of {}: it is being deleted",
           util::EchoValue(ap.AccessPointId), util::EchoQuoted(rootDir));
      return true;
    }
    return false;
  });
  return provision::findAccessPointAtOrBelow(listed, self.AccessPointId, rootDir);
}

// The removal stops at the call's deadline; a tree not wholly gone is an error, so that the
// access point stays and a retry carries on with what is left.
grpc::Status RemoveRootDir(const util::Context& ctx, const std::string& fsRoot,
                           const std::string& rootDir, const std::string& accessPointId) {
  auto removed = util::RemoveTree(fsRoot, rootDir, ctx);
  if (!removed) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("Could not delete the root directory of access point {}: {}",
                                    accessPointId, util::EchoError(removed.error())));
  }
  return grpc::Status::OK;
}

}  // namespace

std::expected<RootDirPlan, grpc::Status> planRootDir(
    const util::Context& ctx, cloud::Cloud& cloud, const cloud::AccessPoint& accessPoint,
    const provision::AccessPointDeletions& deletions) {
  const std::string& id = accessPoint.AccessPointId;
  const std::string& rawRootDir = accessPoint.AccessPointRootDir;

  auto tag = accessPoint.Tags.find(kOnDeleteTagKey);
  // A missing tag is passed as null, which must give a value: the branch below reads
  // `tag->second`, so an empty result has to mean a tag that is present but not understood.
  std::optional<provision::OnDelete> onDelete =
      provision::onDeleteFromTag(tag == accessPoint.Tags.end() ? nullptr : &tag->second);
  if (!onDelete) {
    LOG_WARNING(
        "DeleteVolume: keeping the root directory {} of access point {}: its tag {} holds {}, "
        "which is none of delete, retain or archive",
        util::EchoQuoted(rawRootDir), id, kOnDeleteTagKey, util::EchoQuoted(tag->second));
    // A default plan is kKeep with no path. It is not an error, so DeleteVolume still deletes the
    // access point.
    return RootDirPlan{};
  }
  if (*onDelete == provision::OnDelete::kRetain) {
    LOG_INFO("DeleteVolume: keeping the root directory {} of access point {}: onDelete is retain",
             util::EchoQuoted(rawRootDir), id);
    return RootDirPlan{};
  }
  // The system takes paths as C strings: a NUL would make the removal act on a shorter path,
  // another volume's directory.
  if (rawRootDir.find('\0') != std::string::npos) {
    LOG_WARNING(
        "DeleteVolume: not removing the root directory {} of access point {}: it holds a NUL "
        "byte",
        util::EchoQuoted(rawRootDir), id);
    return RootDirPlan{};
  }
  // Cleaned before the test, so that "/dynamic/.." and "//" both become "/" and are refused. The
  // cleaned form is also what the other access points are compared with.
  std::string rootDir = util::CleanPath(rawRootDir);
  if (!rootDir.starts_with("/") || rootDir == "/") {
    LOG_WARNING(
        "DeleteVolume: not removing the root directory {} of access point {}: it is not a "
        "directory below the file system's root",
        util::EchoQuoted(rawRootDir), id);
    return RootDirPlan{};
  }

  std::vector<cloud::AccessPoint> listed;
  auto other = findOtherUser(ctx, cloud, accessPoint, rootDir, deletions, listed);
  // An error means that nothing is known about other users, whereas a null pointer means there is
  // none; only the latter may lead to removal.
  if (!other) return std::unexpected(other.error());
  if (*other) {
    LOG_WARNING(
        "DeleteVolume: keeping the root directory {} of access point {}: access point {} has its "
        "root directory {} there, so the data belongs to another volume too",
        util::EchoQuoted(rootDir), id, util::EchoValue((*other)->AccessPointId),
        util::EchoQuoted((*other)->AccessPointRootDir));
    return RootDirPlan{};
  }
  return RootDirPlan{
      .step = *onDelete == provision::OnDelete::kArchive ? Step::kArchive : Step::kRemove,
      .rootDir = std::move(rootDir)};
}

grpc::Status carryOutRootDirPlan(const util::Context& ctx, const RootDirPlan& plan,
                                 const std::string& fsRoot, const std::string& accessPointId) {
  if (plan.step == Step::kRemove) return RemoveRootDir(ctx, fsRoot, plan.rootDir, accessPointId);
  if (plan.step != Step::kArchive) return grpc::Status::OK;
  // The path is cleaned and below the root, so the last slash is followed by a name:
  // "/arch/pvc-arch" has it at index 5 and gives "pvc-arch".
  const std::string name = plan.rootDir.substr(plan.rootDir.rfind('/') + 1);
  const std::string archived =
      provision::ArchivedDirectoryName(name, std::chrono::system_clock::now());
  auto renamed = util::RenameBelow(fsRoot, plan.rootDir, archived);
  if (!renamed) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("Could not archive the root directory {} of access point {}: "
                                    "{}; the access point is kept, retry the deletion",
                                    util::EchoQuoted(plan.rootDir), accessPointId,
                                    util::EchoError(renamed.error())));
  }
  // False is a success in which nothing was renamed: no line is logged, and the access point can
  // still be deleted.
  if (*renamed) {
    LOG_INFO("DeleteVolume: archived the root directory {} of access point {} as {}",
             util::EchoQuoted(plan.rootDir), accessPointId, util::EchoQuoted(archived));
  }
  return grpc::Status::OK;
}

}  // namespace vellomir::driver
