// Controller service: provisioning through access points, and the calls it does not offer.
#include "pkg/driver/controller.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/driver/access_point_tags.h"
#include "pkg/driver/driver.h"
#include "pkg/driver/grpc_status.h"
#include "pkg/log/log.h"
#include "pkg/provision/access_point_directory.h"
#include "pkg/provision/filesystem_id_finder.h"
#include "pkg/provision/root_dir_policy.h"
#include "pkg/util/echo.h"
#include "pkg/util/parse.h"
#include "pkg/util/quote.h"
#include "pkg/util/sanitize.h"
#include "pkg/volume/volume_rules.h"

namespace vellomir::driver {
namespace {

using Params = google::protobuf::Map<std::string, std::string>;

// ControllerGetCapabilities announces each entry here to callers, who then rely on the matching
// RPCs. An entry belongs here only when the driver serves the calls it stands for.
const csi::v1::ControllerServiceCapability::RPC::Type controllerCaps[] = {
    csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME,
};

grpc::Status Error(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

// The pointer leads into the map itself, so it holds only while the request lives and the map is
// unchanged. nullptr means the key is absent; a key present with an empty value gives a pointer to
// an empty string, and callers treat the two differently.
const std::string* Find(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

// Parses an integer parameter if present; nullopt when absent.
std::expected<std::optional<int64_t>, grpc::Status> IntParam(const Params& params,
                                                             const std::string& key) {
  // The result has two layers: the outer one fails when the text is no integer, the inner optional
  // is empty when the key is absent. Callers must check the outer one before they look at the
  // inner one.
  const std::string* text = Find(params, key);
  if (!text) return std::nullopt;
  auto value = util::ParseInt64(*text);
  if (!value) {
    return std::unexpected(
        Error(grpc::StatusCode::INVALID_ARGUMENT,
              fmt::format("Failed to parse invalid {}: {}", key, value.error())));
  }
  return *value;
}

// The access point's owner IDs (absent: to be allocated) and the GID range, as the storage
// class gives them.
struct OwnerIds {
  // CreateVolume unpacks this struct with a structured binding, which goes by position. Reordering
  // the four members would swap IDs or range bounds there without a compile error, since the types
  // match in pairs.
  std::optional<int64_t> uid;
  std::optional<int64_t> gid;
  // These defaults stay in force unless the storage class gives both ends of a range;
  // parseOwnerIds never replaces just one of them.
  int64_t gidMin = provision::DefaultGidMin;
  int64_t gidMax = provision::DefaultGidMax;
};

std::expected<OwnerIds, grpc::Status> parseOwnerIds(const Params& params) {
  OwnerIds ids;
  // Each pair couples a parameter's key with the address of the field it fills, so uid and gid go
  // through the same checks. 0 is accepted, -1 is refused, and an absent key leaves the field
  // empty, which later asks for an allocation.
  for (auto [key, id] : {std::pair{"uid", &ids.uid}, std::pair{"gid", &ids.gid}}) {
    auto value = IntParam(params, key);
    if (!value) return std::unexpected(value.error());
    if (*value && **value < 0) {
      return std::unexpected(Error(grpc::StatusCode::INVALID_ARGUMENT,
                                   fmt::format("{} must be greater or equal than 0", key)));
    }
    *id = *value;
  }

  // The start must be at least 1, which keeps GID 0 out of a range set by the storage class,
  // although an explicit uid or gid of 0 is accepted above.
  auto rangeStart = IntParam(params, "gidRangeStart");
  if (!rangeStart) return std::unexpected(rangeStart.error());
  if (*rangeStart && **rangeStart < 1) {
    return std::unexpected(
        Error(grpc::StatusCode::INVALID_ARGUMENT, "gidRangeStart must be greater than 0"));
  }
  // The range is given whole or not at all. With start 1000 and end 2000 both bounds are taken;
  // end 2000 alone fails for the missing start, start 1000 alone for the missing end, and neither
  // key leaves the defaults.
  if (Find(params, "gidRangeEnd")) {
    if (!*rangeStart) {
      return std::unexpected(
          Error(grpc::StatusCode::INVALID_ARGUMENT, "Missing gidRangeStart parameter"));
    }
    auto rangeEnd = IntParam(params, "gidRangeEnd");
    if (!rangeEnd) return std::unexpected(rangeEnd.error());
    // Both double dereferences have a value behind them: the start was checked just above, and the
    // end's key was found in the map. Equal bounds are refused too, so 1000 to 1000 fails and 1000
    // to 1001 is the smallest range from 1000.
    if (**rangeEnd <= **rangeStart) {
      return std::unexpected(Error(grpc::StatusCode::INVALID_ARGUMENT,
                                   "gidRangeEnd must be greater than gidRangeStart"));
    }
    ids.gidMin = **rangeStart;
    ids.gidMax = **rangeEnd;
  } else if (*rangeStart) {
    return std::unexpected(
        Error(grpc::StatusCode::INVALID_ARGUMENT, "Missing gidRangeEnd parameter"));
  }
  return ids;
}

// Listing, describing and creating access points all report an AWS permission failure through this
// helper, so the caller sees one code and one wording for it.
grpc::Status AccessDenied(const util::Error& err) {
  return Error(grpc::StatusCode::UNAUTHENTICATED,
               fmt::format("Access Denied. Please ensure you have the right AWS permissions: {}",
                           util::EchoError(err)));
}

// What a failed access point listing or file system description means to the caller.
grpc::Status listingError(const util::Error& err) {
  if (util::Is(err, cloud::ErrAccessDenied)) return AccessDenied(err);
  // A file system that is not there is blamed on the request, since its ID was resolved from the
  // storage class parameters. Failures of other kinds fall through to INTERNAL.
  if (util::Is(err, cloud::ErrNotFound)) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 fmt::format("File System does not exist: {}", util::EchoError(err)));
  }
  return Error(grpc::StatusCode::INTERNAL,
               fmt::format("Failed to fetch Access Points or Describe File System: {}",
                           util::EchoError(err)));
}

constexpr char kClaimNameParam[] = "csi.storage.k8s.io/pvc/name";
constexpr char kClaimNamespaceParam[] = "csi.storage.k8s.io/pvc/namespace";

// A claim parameter's value; empty when absent.
std::string ClaimParam(const Params& params, const char* key) {
  // Absent and empty become the same here. parseReuse refuses both alike, and newAccessPointTags
  // writes no tag for either.
  const std::string* value = Find(params, key);
  return value ? *value : std::string();
}

// "reuseAccessPoint" and what it needs: the claim, and the client tokens that find its access
// point.
struct ReuseRequest {
  // The other fields are filled only when this is true; with reuse off they stay empty and must
  // not be used.
  bool enabled = false;
  std::string claimNamespace;
  std::string claimName;
  provision::ReuseTokens tokens;
};

std::expected<ReuseRequest, grpc::Status> parseReuse(const Params& params) {
  ReuseRequest reuse;
  if (const std::string* flag = Find(params, "reuseAccessPoint")) {
    auto parsed = util::ParseBool(*flag);
    if (!parsed) {
      return std::unexpected(Error(grpc::StatusCode::INVALID_ARGUMENT,
                                   "Invalid value for reuseAccessPoint parameter"));
    }
    reuse.enabled = *parsed;
  }
  // Without reuse the claim parameters are not needed, so a provisioner that does not pass them
  // can still create volumes.
  if (!reuse.enabled) return reuse;
  // Without both, claims of one name in different namespaces, or different claims altogether,
  // would be handed one access point.
  reuse.claimNamespace = ClaimParam(params, kClaimNamespaceParam);
  reuse.claimName = ClaimParam(params, kClaimNameParam);
  // Both parameters are checked before answering, so one error names everything that is absent.
  // With only the name gone it reads "the parameter csi.storage.k8s.io/pvc/name is"; with both
  // gone the two keys are joined by "and".
  std::vector<std::string> missing;
  if (reuse.claimNamespace.empty()) missing.push_back(kClaimNamespaceParam);
  if (reuse.claimName.empty()) missing.push_back(kClaimNameParam);
  if (!missing.empty()) {
    const std::string which =
        missing.size() == 1 ? fmt::format("the parameter {} is", missing[0])
                            : fmt::format("the parameters {} are", fmt::join(missing, " and "));
    return std::unexpected(Error(
        grpc::StatusCode::INVALID_ARGUMENT,
        fmt::format("reuseAccessPoint needs the claim's namespace and name, but {} missing or "
                    "empty: the provisioner must pass them (run it with --extra-create-metadata)",
                    which)));
  }
  // The current token covers namespace and name: claim data in tenant-b gets the hash of
  // "tenant-b/data". The legacy token is the hash of the claim name alone, so claims of one name
  // in several namespaces share it.
  auto tokens = provision::reuseClientTokens(reuse.claimNamespace, reuse.claimName);
  if (!tokens) {
    return std::unexpected(Error(grpc::StatusCode::INTERNAL, tokens.error().message()));
  }
  reuse.tokens = std::move(*tokens);
  return reuse;
}

// Whether the claim an access point's tags record is another than the request's. An access
// point without the record (made by an earlier release) contradicts nothing.
bool RecordsAnotherClaim(const cloud::AccessPoint& ap, const ReuseRequest& reuse) {
  // A missing tag is no difference, and one differing tag is enough. An access point tagged
  // tenant-a and taken belongs to another claim when the request comes from tenant-b with the name
  // taken.
  auto differs = [&](const std::string& key, const std::string& value) {
    auto it = ap.Tags.find(key);
    return it != ap.Tags.end() && it->second != value;
  };
  return differs(kClaimNamespaceTagKey, reuse.claimNamespace) ||
         differs(kClaimNameTagKey, reuse.claimName);
}

// The access point made earlier for the request's claim: by the current token, else by the
// token of earlier releases when nothing recorded on it names another claim. nullopt when
// there is none.
util::Result<std::optional<cloud::AccessPoint>> findReusableAccessPoint(
    const util::Context& ctx, cloud::Cloud& cloud, const ReuseRequest& reuse,
    const std::string& fileSystemId) {
  auto found = cloud.FindAccessPointByClientToken(ctx, reuse.tokens.current, fileSystemId);
  // This returns both a failed lookup and a hit. The legacy token is tried only after the service
  // has answered that the current one has no access point, so an error is never mistaken for an
  // absence.
  if (!found || *found) return found;
  auto legacy = cloud.FindAccessPointByClientToken(ctx, reuse.tokens.legacy, fileSystemId);
  if (!legacy || !*legacy) return legacy;
  // Only the legacy hit needs this check, because its token does not cover the namespace. Without
  // it, a claim could be handed the data of a claim with the same name in another namespace.
  if (RecordsAnotherClaim(**legacy, reuse)) {
    VLOG(2,
         "Not reusing access point {}: it carries the client token of claim name {} but was made "
         "for another claim",
         (*legacy)->AccessPointId, util::EchoValue(reuse.claimName));
    return std::nullopt;
  }
  return legacy;
}

// The access point `id`, found for reuse, as the service describes it now under its lock;
// nullopt when it may not be handed out: gone, on its way out at the service, or with a
// DeleteVolume of this controller started and not finished (the next attempt of which would
// delete it, and with its root directory the new volume's data).
std::expected<std::optional<cloud::AccessPoint>, grpc::Status> stillReusable(
    const util::Context& ctx, cloud::Cloud& cloud, const provision::AccessPointDeletions& deletions,
    const std::string& id) {
  // This must run with the lock for `id` held, or a deletion could start right after the check. It
  // comes before the call to the service because a deletion begun here rules the access point out
  // whatever the service says.
  if (deletions.Committed(id)) {
    LOG_INFO("Not reusing access point {}: its deletion has started and not finished", id);
    return std::nullopt;
  }
  auto described = cloud.DescribeAccessPoint(ctx, id);
  if (!described) {
    // An access point that vanished since the lookup is no failure: the empty answer sends
    // CreateVolume on to make a new one. Denied access and other errors end the call instead,
    // since they leave open whether it still exists.
    if (util::Is(described.error(), cloud::ErrNotFound)) {
      LOG_INFO("Not reusing access point {}: it no longer exists", id);
      return std::nullopt;
    }
    if (util::Is(described.error(), cloud::ErrAccessDenied)) {
      return std::unexpected(AccessDenied(described.error()));
    }
    return std::unexpected(
        Error(grpc::StatusCode::INTERNAL,
              fmt::format("Could not describe access point {} before reusing it: {}", id,
                          util::EchoError(described.error()))));
  }
  if (cloud::IsDying(*described)) {
    LOG_INFO("Not reusing access point {}: the service reports it {}", id,
             util::EchoValue(described->LifeCycleState));
    return std::nullopt;
  }
  return std::optional<cloud::AccessPoint>(std::move(*described));
}

// DeleteVolume follows the onDelete an access point records, so a claim may only reuse one
// whose record matches its storage class (absent on either side means "delete").
grpc::Status sameOnDelete(const cloud::AccessPoint& ap, const Params& params,
                          const ReuseRequest& reuse) {
  auto wanted = provision::parseOnDeleteParameter(Find(params, "onDelete"));
  if (!wanted) return wanted.error();
  // A class without onDelete is compared as "delete", and so is an access point without the tag.
  // An untagged access point thus fits a class with "delete" or no onDelete at all, while a class
  // with "retain" gets ALREADY_EXISTS.
  const provision::OnDelete classChoice = wanted->value_or(provision::OnDelete::kDelete);
  auto tag = ap.Tags.find(kOnDeleteTagKey);
  const std::string* recorded = tag == ap.Tags.end() ? nullptr : &tag->second;
  if (provision::onDeleteFromTag(recorded) == classChoice) return grpc::Status::OK;
  return Error(
      grpc::StatusCode::ALREADY_EXISTS,
      fmt::format("Cannot reuse access point {} for claim {}/{}: it records onDelete {}, and the "
                  "storage class asks for onDelete {}. Its deletion would follow the record; use "
                  "a storage class with the same onDelete, or delete the access point first",
                  ap.AccessPointId, util::EchoValue(reuse.claimNamespace),
                  util::EchoValue(reuse.claimName),
                  recorded ? util::EchoQuoted(*recorded) : std::string("\"delete\" (no tag)"),
                  util::EchoQuoted(provision::OnDeleteName(classChoice))));
}

// The tags of a new access point: the cluster tag, the operator's tags, then the driver's own
// records, which only the request sets: an operator's tag of the same key is dropped.
std::map<std::string, std::string> newAccessPointTags(
    const TagMap& operatorTags, const Params& params,
    const std::optional<provision::OnDelete>& onDelete) {
  std::map<std::string, std::string> tags;
  // Set before the operator's tags are copied in, so an operator's tag with this key replaces
  // "true".
  tags[kClusterTagKey] = "true";
  for (const auto& [key, value] : operatorTags) tags[key] = value;
  // The erase is needed even when the request sets no value of its own. Otherwise an operator's
  // on-delete tag would stay on the access point and DeleteVolume would follow it as if the
  // storage class had chosen it.
  for (const std::string& key : {kClaimNamespaceTagKey, kClaimNameTagKey, kOnDeleteTagKey}) {
    tags.erase(key);
  }
  if (std::string ns = ClaimParam(params, kClaimNamespaceParam); !ns.empty()) {
    tags[kClaimNamespaceTagKey] = ns;
  }
  if (std::string name = ClaimParam(params, kClaimNameParam); !name.empty()) {
    tags[kClaimNameTagKey] = name;
  }
  // With no onDelete in the class no tag is written, and a missing tag later reads as "delete".
  if (onDelete) tags[kOnDeleteTagKey] = std::string(provision::OnDeleteName(*onDelete));
  return tags;
}

}  // namespace

util::Context RequestContext(const grpc::ServerContext* ctx) {
  util::Context c = util::Context::Background();
  // A null context and a call without a deadline both give a context with no time limit. Otherwise
  // the absolute deadline is turned into the time left: one 30 seconds ahead gives a timeout of
  // about 30 seconds.
  if (ctx == nullptr) return c;
  auto deadline = ctx->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return c;
  return c.WithTimeout(deadline - std::chrono::system_clock::now());
}

std::expected<CloudChoice, grpc::Status> getCloud(const util::Context& ctx, const Params& secrets,
                                                  Driver& driver) {
  CloudChoice choice;
  if (const std::string* role = Find(secrets, "awsRoleArn")) choice.roleArn = *role;
  // The flag is parsed before the role is looked at, so a value that is no boolean fails the call
  // even without a role. A valid flag matters only with a role, because CreateVolume reads it
  // nowhere else.
  if (const std::string* crossAccount = Find(secrets, "crossaccount")) {
    auto parsed = util::ParseBool(*crossAccount);
    if (!parsed) {
      return std::unexpected(Error(grpc::StatusCode::INVALID_ARGUMENT,
                                   "crossaccount parameter must have boolean value."));
    }
    choice.crossAccountDNSEnabled = *parsed;
  }
  // An empty awsRoleArn counts as none. The choice then shares the driver's own facade, and its
  // empty roleArn tells CreateVolume to leave the volume context alone.
  if (choice.roleArn.empty()) {
    choice.cloud = driver.cloud_;
    return choice;
  }
  auto roleCloud = driver.newCloudWithRole_(ctx, choice.roleArn, driver.adaptiveRetryMode_);
  if (!roleCloud) {
    return std::unexpected(
        Error(grpc::StatusCode::UNAUTHENTICATED,
              fmt::format("Unable to initialize aws cloud: {}. Please verify role has the correct "
                          "AWS permissions for cross account mount",
                          util::EchoError(roleCloud.error()))));
  }
  choice.cloud = std::move(*roleCloud);
  return choice;
}

// The request is checked first, then the facade is chosen. With reuse on, the claim's earlier
// access point is looked up, locked and checked again; if none can be handed out, owner IDs are
// settled and one is created under the client token. Both ways end with the access point's lock
// held while the answer is built. A repeated request carries the same token, so it finds the
// access point of the first attempt instead of making a second.
grpc::Status Driver::CreateVolume(grpc::ServerContext* serverCtx,
                                  const csi::v1::CreateVolumeRequest* req,
                                  csi::v1::CreateVolumeResponse* resp) {
  VLOG(4, "CreateVolume: called with args {}", util::SanitizeRequest(*req).ShortDebugString());
  const Params& params = req->parameters();
  util::Context ctx = RequestContext(serverCtx);

  auto reuse = parseReuse(params);
  if (!reuse) return reuse.error();
  // The token makes the call repeatable. Normally it is the volume name, which a retry repeats;
  // with reuse it comes from the claim, so pvc-1 and pvc-2 made for the same claim meet at one
  // access point.
  std::string clientToken = req->name();
  if (reuse->enabled) {
    clientToken = reuse->tokens.current;
    VLOG(5, "Client token : {}", clientToken);
  }

  if (req->name().empty()) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "Volume name not provided");
  }
  // The name becomes a directory name below basePath: a "/" or a ".." would lead elsewhere.
  if (req->name().find('/') != std::string::npos || req->name() == "." || req->name() == "..") {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 fmt::format("Volume name {} is not a valid directory name: it must not hold "
                             "\"/\" nor be \".\" or \"..\"",
                             util::EchoQuoted(req->name())));
  }
  int64_t capacity = req->has_capacity_range() ? req->capacity_range().required_bytes() : 0;

  if (req->volume_capabilities().empty()) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "Volume capabilities not provided");
  }
  if (auto ok = volume::isValidVolumeCapabilities(req->volume_capabilities()); !ok) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 fmt::format("Volume capabilities not supported: {}", util::EchoError(ok.error())));
  }
  if (auto ok = volume::validateFStype(req->volume_capabilities()); !ok) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 fmt::format("Volume fstype not supported: {}", util::EchoError(ok.error())));
  }

  const std::string* mode = Find(params, "provisioningMode");
  if (!mode) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "Missing provisioningMode parameter");
  }
  if (*mode != "efs-ap") {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 "Provisioning mode " + util::EchoValue(*mode) +
                     " is not supported. Only Access point provisioning: 'efs-ap' is supported");
  }

  cloud::AccessPointOptions options;
  options.CapacityGiB = capacity;
  auto fsId = provision::findFileSystemId(ctx, params);
  if (!fsId) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 fmt::format("Failed to resolve filesystem Id {}", util::EchoError(fsId.error())));
  }
  options.FileSystemId = *fsId;

  auto choice = getCloud(ctx, req->secrets(), *this);
  if (!choice) return choice.error();
  // The reference stays valid because `choice` holds the shared pointer until the function
  // returns; a facade built for a role may have no other owner.
  cloud::Cloud& cloud = *choice->cloud;

  // Held from the moment the access point is known until the answer is built.
  std::optional<provision::ScopedKeyLock> lock;
  // Filled by either the reuse or the creation branch. The code after them reads only its
  // AccessPointId.
  cloud::AccessPoint accessPoint;
  std::string azName;
  bool reused = false;

  if (reuse->enabled) {
    auto found = findReusableAccessPoint(ctx, cloud, *reuse, options.FileSystemId);
    if (!found) {
      return UnknownStatus(
          util::Errorf("failed to find access point: {}", util::EchoError(found.error())));
    }
    if (*found) {
      VLOG(2, "Existing AccessPoint found : {}", util::Escape(cloud::Describe(**found)));
      // The lock's key is the access point ID, so the lookup has to come first. What it found may
      // be out of date once the lock is held, and serves only to name the ID from here on.
      lock.emplace(lockManager_, (*found)->AccessPointId);
      if (!lock->Lock(std::chrono::seconds(provision::ApLockWaitTimeSec))) {
        return Error(grpc::StatusCode::INTERNAL,
                     fmt::format("Could not take the lock for existing access point: {}",
                                 (*found)->AccessPointId));
      }
      // A deletion may have held the lock meanwhile: only what the service says now counts.
      auto current = stillReusable(ctx, cloud, accessPointDeletions_, (*found)->AccessPointId);
      if (!current) return current.error();
      if (*current) {
        // A different onDelete ends the call here instead of falling through to creation, so the
        // claim is not quietly given a second, empty volume.
        if (grpc::Status same = sameOnDelete(**current, params, *reuse); !same.ok()) return same;
        accessPoint.AccessPointId = (*current)->AccessPointId;
        accessPoint.FileSystemId = (*current)->FileSystemId;
        accessPoint.CapacityGiB = capacity;
        reused = true;
      } else {
        // This access point will not be handed out, so its lock is given up before the slower
        // creation below, which locks the ID it ends up with.
        lock.reset();
      }
    }
  }

  // Owner IDs, GID range, directory permissions and root directory are read only for a new access
  // point. For a reused one they are neither checked nor applied.
  if (!reused) {
    auto ids = parseOwnerIds(params);
    if (!ids) return ids.error();
    const auto& [explicitUid, explicitGid, gidMin, gidMax] = *ids;
    auto onDelete = provision::parseOnDeleteParameter(Find(params, "onDelete"));
    if (!onDelete) return onDelete.error();
    options.Tags = newAccessPointTags(tags_, params, *onDelete);

    if (const std::string* perms = Find(params, "directoryPerms")) options.DirectoryPerms = *perms;
    if (const std::string* az = Find(params, "az")) azName = *az;

    // Started before the listing, so creations that finish meanwhile still count.
    provision::GidAllocator::Allocation allocation = gidAllocator_.Start(options.FileSystemId);
    provision::AccessPointListing listing;
    util::Result<void> listed;
    // One missing ID is enough to need the listing, since the allocator has to know which IDs are
    // in use. With both fixed by the class, `listing` stays empty and is not read.
    if (!explicitUid || !explicitGid) {
      auto shared = accessPointListings_.List(ctx, cloud, choice->roleArn, options.FileSystemId);
      if (shared)
        listing = std::move(*shared);
      else
        listed = util::Fail(shared.error());
    } else {
      // Nothing is allocated in this case, but the file system is still described, so a missing
      // one or denied access gets the same answers as a failed listing.
      auto fs = cloud.DescribeFileSystem(ctx, options.FileSystemId);
      if (!fs) listed = util::Fail(fs.error());
    }
    if (!listed) return listingError(listed.error());

    std::optional<int64_t> uid = explicitUid, gid = explicitGid;
    if (!uid || !gid) {
      // With the GID fixed by the class, the allocated value is a UID, which the listed UIDs
      // take; otherwise the GIDs do (an allocated UID then equals the GID).
      const provision::IdKind kind =
          explicitGid ? provision::IdKind::kUid : provision::IdKind::kGid;
      // Suppose 1500 is allocated. With neither ID set, both become 1500. With gid 1000 set, the
      // result is UID 1500 and GID 1000; with uid 0 set, it is UID 0 and GID 1500.
      auto allocated =
          gidAllocator_.getNextGid(allocation, options.FileSystemId, listing, gidMin, gidMax, kind);
      if (!allocated) return allocated.error();
      if (!uid) uid = *allocated;
      if (!gid) gid = *allocated;
    }

    // The volume name goes into the path here, which relies on the earlier refusal of "/", "." and
    // "..".
    auto rootDir = provision::buildRootDirectoryPath(params, req->name());
    if (!rootDir) return rootDir.error();
    options.Uid = *uid;
    options.Gid = *gid;
    options.DirectoryPath = *rootDir;

    auto created = cloud.CreateAccessPoint(ctx, clientToken, options);
    // The allocation is settled at once unless the token was already taken. In that case only the
    // lookup below can tell whose access point it is, so Done waits for it; from here on each path
    // calls Done exactly once.
    if (created || !util::Is(created.error(), cloud::ErrAlreadyExists)) {
      allocation.Done(provision::creationOutcome(created));
    }
    if (created) {
      accessPoint = std::move(*created);
    } else if (util::Is(created.error(), cloud::ErrAccessDenied)) {
      return AccessDenied(created.error());
    } else if (!util::Is(created.error(), cloud::ErrAlreadyExists)) {
      return Error(
          grpc::StatusCode::INTERNAL,
          fmt::format("Failed to create Access point in File System {} : {}",
                      util::EchoValue(options.FileSystemId), util::EchoError(created.error())));
    } else {
      VLOG(4,
           "Access point already exists for client token {}. Retrieving existing access point "
           "details.",
           util::EchoValue(clientToken));
      auto found = cloud.FindAccessPointByClientToken(ctx, clientToken, options.FileSystemId);
      if (!found || !*found) {
        // An earlier attempt of this call that got no answer may have made it with this GID,
        // and a listing may not show it yet: the GID stays taken until one settles it.
        allocation.Done(provision::CreationOutcome::kUnknown);
      }
      if (!found) {
        return UnknownStatus(util::Errorf(
            "Error attempting to retrieve existing access point for client token {}: {}",
            util::EchoValue(clientToken), util::EchoError(found.error())));
      }
      if (!*found) {
        return UnknownStatus(util::Errorf("No access point for client token {} was returned: <nil>",
                                          util::EchoValue(clientToken)));
      }
      // An attempt of this very call whose answer was lost may have made it, with this GID.
      const auto& foundUser = (*found)->PosixUser;
      // With 50100 allocated, a found access point with GID 50100 counts as created by this call,
      // and one with GID 50099 does not. An access point without a POSIX user, or no allocated
      // GID, also counts as not created.
      allocation.Done(allocation.gid() && foundUser && foundUser->Gid == *allocation.gid()
                          ? provision::CreationOutcome::kCreated
                          : provision::CreationOutcome::kNotCreated);
      // Its client token stays taken until the service has removed it.
      if (cloud::IsDying(**found) || accessPointDeletions_.Committed((*found)->AccessPointId)) {
        return Error(grpc::StatusCode::ABORTED,
                     fmt::format("Access point {}, which holds client token {}, is being deleted; "
                                 "the volume is made once its deletion has finished",
                                 (*found)->AccessPointId, util::EchoValue(clientToken)));
      }
      // The IDs this request allocated may differ from the ones allocated when the access point
      // was made, so only the IDs the storage class sets are compared.
      const std::string* basePath = Find(params, "basePath");
      // The token alone does not prove that the access point fits, since the same name may come
      // back with other parameters. An absent basePath is passed as an empty string, and an ID the
      // class leaves open is passed empty.
      if (auto fits = provision::validateExistingAccessPoint(
              **found, basePath ? *basePath : "", gidMin, gidMax, {explicitUid, explicitGid});
          !fits) {
        return Error(grpc::StatusCode::ALREADY_EXISTS,
                     fmt::format("Invalid existing access point: {}", fits.error()));
      }
      accessPoint = std::move(**found);
    }

    // The ID is known only now, so the lock cannot be taken earlier. `lock` is empty at this
    // point, either never set or reset above. If the wait runs out, the access point remains, and
    // a retry finds it by its client token.
    lock.emplace(lockManager_, accessPoint.AccessPointId);
    if (!lock->Lock(std::chrono::seconds(provision::ApLockWaitTimeSec))) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Could not take the lock after creating access point: {}",
                               accessPoint.AccessPointId));
    }
  }

  csi::v1::Volume* volume = resp->mutable_volume();
  // Only a volume reached through a role gets a context, and it holds at most one of the two keys:
  // "crossaccount" when DNS is to be used, otherwise the address of a mount target.
  if (!choice->roleArn.empty()) {
    auto& volContext = *volume->mutable_volume_context();
    if (choice->crossAccountDNSEnabled) {
      volContext["crossaccount"] = "true";
    } else {
      auto mountTarget = cloud.DescribeMountTargets(ctx, options.FileSystemId, azName);
      if (mountTarget) {
        volContext["mounttargetip"] = mountTarget->IPAddress;
      } else {
        // A failed lookup costs only the address hint. The access point already exists, so the
        // volume is still answered, without mounttargetip.
        LOG_WARNING(
            "Failed to describe mount targets for file system {}. Skip using `mounttargetip` "
            "mount option: {}",
            util::EchoValue(options.FileSystemId), util::EchoError(mountTarget.error()));
      }
    }
  }
  volume->set_capacity_bytes(capacity);
  // The ID joins file system and access point with "::", as in fs-0123456789abcdef0::fsap-1. It
  // carries all that later calls get to find the volume by, so its form must stay readable to
  // parseVolumeId.
  volume->set_volume_id(options.FileSystemId + "::" + accessPoint.AccessPointId);
  return grpc::Status::OK;
}

grpc::Status Driver::ValidateVolumeCapabilities(
    grpc::ServerContext*, const csi::v1::ValidateVolumeCapabilitiesRequest* req,
    csi::v1::ValidateVolumeCapabilitiesResponse* resp) {
  VLOG(4, "ValidateVolumeCapabilities: called with args {}",
       util::SanitizeRequest(*req).ShortDebugString());
  if (req->volume_id().empty()) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  }
  if (req->volume_capabilities().empty()) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "Volume capabilities not provided");
  }
  // Only the form of the ID is checked and AWS is not asked, so a well-formed ID passes even if
  // its access point is gone. A malformed one is answered as a volume that does not exist.
  if (auto parsed = volume::parseVolumeId(req->volume_id()); !parsed) {
    return Error(grpc::StatusCode::NOT_FOUND,
                 fmt::format("Volume not found, err: {}", StatusText(parsed.error())));
  }
  // Unsupported capabilities are not an error in CSI: the call still returns OK, and the unset
  // `confirmed` field is what tells the caller no.
  if (volume::isValidVolumeCapabilities(req->volume_capabilities())) {
    *resp->mutable_confirmed()->mutable_volume_capabilities() = req->volume_capabilities();
  }
  return grpc::Status::OK;
}

grpc::Status Driver::ControllerGetCapabilities(grpc::ServerContext*,
                                               const csi::v1::ControllerGetCapabilitiesRequest* req,
                                               csi::v1::ControllerGetCapabilitiesResponse* resp) {
  VLOG(4, "ControllerGetCapabilities: called with args {}",
       util::SanitizeRequest(*req).ShortDebugString());
  for (auto type : controllerCaps) {
    resp->add_capabilities()->mutable_rpc()->set_type(type);
  }
  return grpc::Status::OK;
}

}  // namespace vellomir::driver
