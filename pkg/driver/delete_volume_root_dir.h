// What DeleteVolume does with an access point's root directory once the operator has allowed
// it to touch root directories at all (-delete-access-point-root-dir): the decision, and the
// removal or renaming below the file system's temporary mount.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <string>

#include "pkg/cloud/cloud.h"
#include "pkg/provision/access_point_deletions.h"
#include "pkg/util/context.h"

namespace vellomir::driver {

struct RootDirPlan {
  enum class Step { kKeep, kRemove, kArchive };
  Step step = Step::kKeep;
  std::string rootDir;  // the cleaned root directory path; set unless kKeep
};

// Keeps the directory, with a log line that says why, when the access point's onDelete tag
// says "retain" (or holds a value no release writes), when its path holds a NUL byte or is not
// below the file system's root, and when another access point of the file system has its root
// directory there or below it: data another volume uses is never removed. Access points whose
// deletion has been committed to (as `deletions` records it once the listing is read) and those
// the service reports as dying use nothing any more. Otherwise removes it or, for "archive",
// renames it. A failed listing of the file system's access points is an Internal error: nothing may
// be removed without it. Call it on the file system's decision turn.
std::expected<RootDirPlan, grpc::Status> planRootDir(
    const util::Context& ctx, cloud::Cloud& cloud, const cloud::AccessPoint& accessPoint,
    const provision::AccessPointDeletions& deletions);

// Carries out a kRemove or kArchive plan below the file system mounted at `fsRoot`, within
// the call's deadline. A tree not wholly removed, or an archive that could not be renamed, is
// an Internal error: the access point must stay, so that a retry finishes the job rather than
// leave data where a new volume of the same path would find it.
grpc::Status carryOutRootDirPlan(const util::Context& ctx, const RootDirPlan& plan,
                                 const std::string& fsRoot, const std::string& accessPointId);

}  // namespace vellomir::driver
