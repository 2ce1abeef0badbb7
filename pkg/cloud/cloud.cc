// The facade's operations: EFS requests in, plain records and sentinel errors out.
#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "pkg/cloud/cloud_impl.h"
#include "pkg/log/log.h"
#include "pkg/util/quote.h"

namespace vellomir::cloud {
namespace {

// Each call runs under exactly one of the facade's retry policies.
std::vector<aws::CallOption> withRetryer(std::shared_ptr<aws::Retryer> retryer,
                                         std::vector<std::string> answerCodes = {}) {
  // The closure owns the policy and the codes, so the returned options stay valid after this
  // function's parameters are gone. Calls that pass no codes set an empty list.
  return {
      [retryer = std::move(retryer), answerCodes = std::move(answerCodes)](aws::CallOptions& o) {
        o.retryer = retryer;
        o.answer_codes = answerCodes;
      }};
}

// Iterating the map yields the tags in key order with no key twice, so equal option maps produce
// equal requests.
std::vector<aws::Tag> parseEfsTags(const std::map<std::string, std::string>& tags) {
  std::vector<aws::Tag> out;
  out.reserve(tags.size());
  for (const auto& [key, value] : tags) out.push_back({.key = key, .value = value});
  return out;
}

// An absent user stays nullopt rather than becoming 0/0, which would read as root.
std::optional<PosixUser> toPosixUser(const std::optional<aws::PosixUser>& user) {
  if (!user) return std::nullopt;
  return PosixUser{.Gid = user->gid, .Uid = user->uid};
}

// A missing root directory and a root directory without a path both come out as the empty string,
// so callers cannot tell the two apart.
std::string rootDirPath(const aws::AccessPointDescription& ap) {
  return ap.root_directory ? ap.root_directory->path.value_or("") : "";
}

std::map<std::string, std::string> tagMap(const std::vector<aws::Tag>& tags) {
  std::map<std::string, std::string> out;
  // If a key came twice, the later value would win.
  for (const auto& tag : tags) out.insert_or_assign(tag.key, tag.value);
  return out;
}

// One generator for the process, seeded unpredictably, so that the mount target choice
// spreads nodes over the available targets and cannot be replayed.
size_t randomIndex(size_t n) {
  // The generator changes its state on each draw and is not thread-safe, so concurrent calls take
  // turns on this mutex. Both are function-local statics, initialised once even when several
  // threads arrive together.
  static std::mutex mu;
  static std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::lock_guard lock(mu);
  // Both bounds are inclusive: n = 3 gives 0, 1 or 2. n must be at least 1, since 0 - 1 wraps
  // round to the largest size_t and the index would fall outside the caller's vector.
  // DescribeMountTargets rejects an empty list before it calls this.
  return std::uniform_int_distribution<size_t>(0, n - 1)(generator);
}

// Keeps the service's order and returns copies, so the result does not depend on the response it
// was filtered from.
std::vector<aws::MountTargetDescription> getAvailableMountTargets(
    const std::vector<aws::MountTargetDescription>& mountTargets) {
  std::vector<aws::MountTargetDescription> available;
  for (const auto& mt : mountTargets) {
    if (mt.life_cycle_state == "available") available.push_back(mt);
  }
  return available;
}

// Compared with the zone's name, never its ID.
const aws::MountTargetDescription* getMountTargetForAz(
    const std::vector<aws::MountTargetDescription>& mountTargets, const std::string& azName) {
  // The first match wins. The returned pointer points into the caller's vector, which must outlive
  // it and stay unmodified while it is in use.
  for (const auto& mt : mountTargets) {
    if (mt.availability_zone_name == azName) return &mt;
  }
  return nullptr;
}

}  // namespace

// All three must be non-null: the operations and accessors dereference them without a check.
cloud::cloud(std::shared_ptr<const MetadataService> metadata, std::shared_ptr<aws::Efs> efs,
             std::unique_ptr<retryManager> rm)
    : metadata_(std::move(metadata)), efs_(std::move(efs)), rm_(std::move(rm)) {}

util::Result<AccessPoint> cloud::CreateAccessPoint(const util::Context& ctx,
                                                   const std::string& clientToken,
                                                   const AccessPointOptions& options) {
  // The same Uid and Gid serve twice: as the identity enforced on clients of the access point and
  // as the owner of the root directory if the service has to create it. With Uid 1000, files are
  // accessed as 1000 in a directory that 1000 owns. If the two differed, DirectoryPerms might shut
  // the enforced user out.
  aws::CreateAccessPointInput input{
      .client_token = clientToken,
      .file_system_id = options.FileSystemId,
      .posix_user = aws::PosixUser{.uid = options.Uid, .gid = options.Gid},
      .root_directory =
          aws::RootDirectory{
              .path = options.DirectoryPath,
              .creation_info = aws::CreationInfo{.owner_uid = options.Uid,
                                                 .owner_gid = options.Gid,
                                                 .permissions = options.DirectoryPerms}},
      .tags = parseEfsTags(options.Tags),
  };
  VLOG(5, "Calling Create AP with input: {}", input);
  // The code passed here is the one tested below to report ErrAlreadyExists, so the two must be
  // kept in step.
  auto out = efs_->CreateAccessPoint(
      ctx, input, withRetryer(rm_->createAccessPointRetryer, {"AccessPointAlreadyExists"}));
  if (!out) {
    const util::Error& err = out.error();
    if (isAccessDenied(err)) return util::Fail(ErrAccessDenied);
    if (isAccessPointAlreadyExists(err)) return util::Fail(ErrAlreadyExists);
    // Wrapping keeps the API's error in the chain, where OutcomeUnknown can still find an attempt
    // that got no answer. Formatting its text alone would lose that.
    return util::Fail(util::Wrapf(err, "Failed to create access point: {}", err));
  }
  VLOG(5, "Create AP response : {}", *out);
  AccessPoint created;
  // An ID missing from the response becomes an empty string, not a failure.
  created.AccessPointId = out->access_point_id.value_or("");
  created.FileSystemId = out->file_system_id.value_or("");
  created.CapacityGiB = options.CapacityGiB;
  return created;
}

util::Result<void> cloud::DeleteAccessPoint(const util::Context& ctx,
                                            const std::string& accessPointId) {
  auto out =
      efs_->DeleteAccessPoint(ctx, {.access_point_id = accessPointId},
                              withRetryer(rm_->deleteAccessPointRetryer, {"AccessPointNotFound"}));
  if (!out) {
    const util::Error& err = out.error();
    if (isAccessDenied(err)) return util::Fail(ErrAccessDenied);
    // A separate sentinel lets the caller tell an access point that is already gone from a
    // deletion that failed.
    if (isAccessPointNotFound(err)) return util::Fail(ErrNotFound);
    return util::Fail(
        util::Wrapf(err, "Failed to delete access point: {}, error: {}", accessPointId, err));
  }
  return {};
}

util::Result<AccessPoint> cloud::DescribeAccessPoint(const util::Context& ctx,
                                                     const std::string& accessPointId) {
  // A volume's access point that is gone is an answer: DeleteVolume then has nothing to do.
  auto out = efs_->DescribeAccessPoints(
      ctx, {.access_point_id = accessPointId},
      withRetryer(rm_->describeAccessPointsRetryer, {"AccessPointNotFound"}));
  if (!out) {
    const util::Error& err = out.error();
    if (isAccessDenied(err)) return util::Fail(ErrAccessDenied);
    if (isAccessPointNotFound(err)) return util::Fail(ErrNotFound);
    return util::Fail(util::Wrapf(err, "Describe Access Point failed: {}", err));
  }
  // This check must come before front(), which is undefined on an empty list. More than one result
  // is refused too, rather than picking one.
  if (out->access_points.size() != 1) {
    return util::Failf(
        "DescribeAccessPoint failed. Expected exactly 1 access point in DescribeAccessPoint "
        "result. However, recevied {} access points",
        out->access_points.size());
  }
  const aws::AccessPointDescription& ap = out->access_points.front();
  // PosixUser is left unset here, unlike in the records from FindAccessPointByClientToken and
  // ListAccessPoints.
  AccessPoint described;
  described.AccessPointId = ap.access_point_id.value_or("");
  described.FileSystemId = ap.file_system_id.value_or("");
  described.AccessPointRootDir = rootDirPath(ap);
  described.Tags = tagMap(ap.tags);
  described.LifeCycleState = ap.life_cycle_state.value_or("");
  return described;
}

// Success means only that reading ended properly, either at the last page or because `visit`
// returned false. A caller that stops early must record for itself what it found. On failure,
// `visit` may already have seen earlier pages.
util::Result<void> cloud::forEachAccessPointPage(
    const util::Context& ctx, const std::string& fileSystemId,
    const std::function<bool(const aws::DescribeAccessPointsOutput&)>& visit) {
  // A token seen twice would page forever. A file system holds at most AccessPointPerFsLimit
  // access points, so a listing that goes on past twice that many, each page counting as at
  // least one (an endpoint could hand out empty pages), is not converging on an end.
  constexpr int64_t kMaxEntries = 2 * AccessPointPerFsLimit;
  // The limit is 20000 entries. Full pages of 1000 reach it on page 20, and empty pages, at one
  // each, on page 20000. A full file system of 10000 fits in ten full pages, well below it.
  int64_t read = 0;
  std::set<std::string> seenTokens;
  // One request is reused for all pages; only next_token changes between rounds.
  aws::DescribeAccessPointsInput input{.file_system_id = fileSystemId,
                                       .max_results = AccessPointPageSize};
  for (int page = 1;; ++page) {
    auto out =
        efs_->DescribeAccessPoints(ctx, input, withRetryer(rm_->describeAccessPointsRetryer));
    // Passed on as it came, so that each caller can test for its own codes and add its own text.
    if (!out) return util::Fail(out.error());
    // The page is visited before its token is examined, so the last page is not skipped. An empty
    // token ends the listing just as a missing one does.
    if (!visit(*out) || !out->next_token || out->next_token->empty()) return {};
    // insert reports false for a token already in the set. Keeping all of them, not just the
    // previous one, catches longer cycles too: tokens A, B, A fail on page 3.
    if (!seenTokens.insert(*out->next_token).second) {
      return util::Failf("DescribeAccessPoints gave NextToken {:?} a second time, on page {}",
                         *out->next_token, page);
    }
    // The cast gives std::max two arguments of the same type.
    read += std::max<int64_t>(1, static_cast<int64_t>(out->access_points.size()));
    if (read >= kMaxEntries) {
      return util::Failf(
          "DescribeAccessPoints of {} still gave a NextToken after {} pages, past twice the {} "
          "access points a file system can hold (an empty page counts as one): the endpoint "
          "misbehaves",
          fileSystemId, page, AccessPointPerFsLimit);
    }
    input.next_token = out->next_token;
  }
}

util::Result<std::optional<AccessPoint>> cloud::FindAccessPointByClientToken(
    const util::Context& ctx, const std::string& clientToken, const std::string& fileSystemId) {
  VLOG(5, "Filesystem ID to find AP : {}", fileSystemId);
  VLOG(2, "ClientToken to find AP : {}", clientToken);
  std::optional<AccessPoint> found;
  auto read =
      forEachAccessPointPage(ctx, fileSystemId, [&](const aws::DescribeAccessPointsOutput& page) {
        for (const auto& ap : page.access_points) {
          // An access point made without a token can never be the one asked for.
          if (ap.client_token != clientToken) continue;
          // Starts from a default record, so CapacityGiB stays 0.
          found.emplace();
          found->AccessPointId = ap.access_point_id.value_or("");
          found->FileSystemId = ap.file_system_id.value_or("");
          found->AccessPointRootDir = rootDirPath(ap);
          found->PosixUser = toPosixUser(ap.posix_user);
          found->Tags = tagMap(ap.tags);
          found->LifeCycleState = ap.life_cycle_state.value_or("");
          // Ends the paging as well as this loop: later pages are not requested once a match is
          // found.
          return false;
        }
        return true;
      });
  // `found` is still empty here, because a match ends the reading with success. An error therefore
  // means the search was incomplete, not that the token is absent.
  if (!read) {
    const util::Error& err = read.error();
    if (isAccessDenied(err)) return util::Fail(ErrAccessDenied);
    if (isFileSystemNotFound(err)) return util::Fail(ErrNotFound);
    return util::Fail(
        util::Wrapf(err, "failed to list Access Points of efs = {} : {}", fileSystemId, err));
  }
  if (!found) VLOG(2, "Access point does not exist");
  return found;
}

util::Result<std::vector<AccessPoint>> cloud::ListAccessPoints(const util::Context& ctx,
                                                               const std::string& fileSystemId) {
  std::vector<AccessPoint> accessPoints;
  auto read =
      forEachAccessPointPage(ctx, fileSystemId, [&](const aws::DescribeAccessPointsOutput& page) {
        for (const auto& ap : page.access_points) {
          // The reference is used only within this iteration, as the next emplace_back may
          // reallocate the vector and invalidate it.
          AccessPoint& listed = accessPoints.emplace_back();
          listed.AccessPointId = ap.access_point_id.value_or("");
          listed.FileSystemId = ap.file_system_id.value_or("");
          listed.AccessPointRootDir = rootDirPath(ap);
          listed.PosixUser = toPosixUser(ap.posix_user);
          listed.Tags = tagMap(ap.tags);
          // Access points are listed whatever their state, including those being deleted; callers
          // that must skip them can use IsDying.
          listed.LifeCycleState = ap.life_cycle_state.value_or("");
        }
        return true;
      });
  // A failure on a later page discards what was gathered, so a caller never mistakes a partial
  // list for the whole one.
  if (!read) {
    const util::Error& err = read.error();
    if (isAccessDenied(err)) return util::Fail(ErrAccessDenied);
    if (isFileSystemNotFound(err)) return util::Fail(ErrNotFound);
    return util::Fail(util::Wrapf(err, "List Access Points failed: {}", err));
  }
  return accessPoints;
}

util::Result<FileSystem> cloud::DescribeFileSystem(const util::Context& ctx,
                                                   const std::string& fileSystemId) {
  aws::DescribeFileSystemsInput input{.file_system_id = fileSystemId};
  VLOG(5, "Calling DescribeFileSystems with input: {}", input);
  auto out = efs_->DescribeFileSystems(ctx, input, withRetryer(rm_->describeFileSystemsRetryer));
  if (!out) {
    const util::Error& err = out.error();
    if (isAccessDenied(err)) return util::Fail(ErrAccessDenied);
    if (isFileSystemNotFound(err)) return util::Fail(ErrNotFound);
    return util::Fail(util::Wrapf(err, "Describe File System failed: {}", err));
  }
  // Guards the front() below against an empty answer and refuses an ambiguous one.
  if (out->file_systems.size() != 1) {
    return util::Failf(
        "DescribeFileSystem failed. Expected exactly 1 file system in DescribeFileSystem "
        "result. However, recevied {} file systems",
        out->file_systems.size());
  }
  return FileSystem{.FileSystemId = out->file_systems.front().file_system_id.value_or("")};
}

util::Result<MountTarget> cloud::DescribeMountTargets(const util::Context& ctx,
                                                      const std::string& fileSystemId,
                                                      const std::string& azName) {
  aws::DescribeMountTargetsInput input{.file_system_id = fileSystemId};
  VLOG(5, "Calling DescribeMountTargets with input: {}", input);
  // One page; a Marker in the answer is ignored.
  auto out = efs_->DescribeMountTargets(ctx, input, withRetryer(rm_->describeMountTargetsRetryer));
  if (!out) {
    const util::Error& err = out.error();
    if (isAccessDenied(err)) return util::Fail(ErrAccessDenied);
    if (isFileSystemNotFound(err)) return util::Fail(ErrNotFound);
    return util::Fail(util::Wrapf(err, "Describe Mount Targets failed: {}", err));
  }
  // Having no mount targets and having none available are reported separately, because the first
  // needs an operator to create one while the second may pass with time.
  if (out->mount_targets.empty()) {
    return util::Failf(
        "Cannot find mount targets for file system {}. Please create mount targets for file "
        "system.",
        fileSystemId);
  }
  // Filtering comes before the zone match, so a target in the right zone that is not ready is
  // passed over. If azName is us-east-1a, its target is still "creating" and us-east-1b has an
  // available one, the 1b target is returned with the warning below.
  auto available = getAvailableMountTargets(out->mount_targets);
  if (available.empty()) {
    return util::Failf(
        "No mount target for file system {} is in available state. Please retry in 5 minutes.",
        fileSystemId);
  }

  // `chosen` points into `available`, which must not be changed until the result has been built.
  const aws::MountTargetDescription* chosen = nullptr;
  if (!azName.empty()) chosen = getMountTargetForAz(available, azName);
  if (chosen == nullptr) {
    // The index is in range because `available` was checked to be non-empty.
    chosen = &available[randomIndex(available.size())];
    // A zone was asked for and none matched: the storage class's az is wrong, or the file
    // system lacks a mount target there. The volume still works, across zones, so this is
    // the only place an operator learns of it.
    if (!azName.empty()) {
      // The "?" stands in for a missing value in this log text only; the returned record carries
      // an empty string instead.
      LOG_WARNING(
          "File system {} has no available mount target in availability zone {} (the storage "
          "class's az); using the mount target in {} ({}) instead, which nodes of other zones "
          "reach across zones. Create a mount target in {} or correct the storage class's az",
          util::Quote(fileSystemId), util::Quote(azName),
          chosen->availability_zone_name.value_or("?"), chosen->ip_address.value_or("?"),
          util::Quote(azName));
    } else {
      LOG_INFO("Picking a random mount target from available mount target");
    }
  }
  // The strings are copied out, since `available` is destroyed on return.
  return MountTarget{
      .AZName = chosen->availability_zone_name.value_or(""),
      .AZId = chosen->availability_zone_id.value_or(""),
      .MountTargetId = chosen->mount_target_id.value_or(""),
      .IPAddress = chosen->ip_address.value_or(""),
  };
}

}  // namespace vellomir::cloud
