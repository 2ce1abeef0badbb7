// Controller service: provisioning through access points, and the calls it does not offer.
#include "pkg/driver/controller.h"

#include <fmt/format.h>

#include "pkg/driver/driver.h"
#include "pkg/driver/grpc_status.h"
#include "pkg/log/log.h"
#include "pkg/provision/access_point_directory.h"
#include "pkg/provision/filesystem_id_finder.h"
#include "pkg/util/parse.h"
#include "pkg/util/sanitize.h"
#include "pkg/volume/volume_rules.h"

namespace vellomir::driver {
namespace {

using Params = google::protobuf::Map<std::string, std::string>;

const csi::v1::ControllerServiceCapability::RPC::Type controllerCaps[] = {
    csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME,
};

grpc::Status Error(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

const std::string* Find(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

// Parses an integer parameter if present; nullopt when absent.
std::expected<std::optional<int64_t>, grpc::Status> IntParam(const Params& params,
                                                             const std::string& key) {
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
  std::optional<int64_t> uid;
  std::optional<int64_t> gid;
  int64_t gidMin = provision::DefaultGidMin;
  int64_t gidMax = provision::DefaultGidMax;
};

std::expected<OwnerIds, grpc::Status> parseOwnerIds(const Params& params) {
  OwnerIds ids;
  for (auto [key, id] : {std::pair{"uid", &ids.uid}, std::pair{"gid", &ids.gid}}) {
    auto value = IntParam(params, key);
    if (!value) return std::unexpected(value.error());
    if (*value && **value < 0) {
      return std::unexpected(Error(grpc::StatusCode::INVALID_ARGUMENT,
                                   fmt::format("{} must be greater or equal than 0", key)));
    }
    *id = *value;
  }

  auto rangeStart = IntParam(params, "gidRangeStart");
  if (!rangeStart) return std::unexpected(rangeStart.error());
  if (*rangeStart && **rangeStart < 1) {
    return std::unexpected(
        Error(grpc::StatusCode::INVALID_ARGUMENT, "gidRangeStart must be greater than 0"));
  }
  if (Find(params, "gidRangeEnd")) {
    if (!*rangeStart) {
      return std::unexpected(
          Error(grpc::StatusCode::INVALID_ARGUMENT, "Missing gidRangeStart parameter"));
    }
    auto rangeEnd = IntParam(params, "gidRangeEnd");
    if (!rangeEnd) return std::unexpected(rangeEnd.error());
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

// What a failed access point listing or file system description means to the caller.
grpc::Status listingError(const util::Error& err) {
  if (util::Is(err, cloud::ErrAccessDenied)) {
    return Error(
        grpc::StatusCode::UNAUTHENTICATED,
        fmt::format("Access Denied. Please ensure you have the right AWS permissions: {}", err));
  }
  if (util::Is(err, cloud::ErrNotFound)) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 fmt::format("File System does not exist: {}", err));
  }
  return Error(grpc::StatusCode::INTERNAL,
               fmt::format("Failed to fetch Access Points or Describe File System: {}", err));
}

}  // namespace

util::Context RequestContext(const grpc::ServerContext* ctx) {
  util::Context c = util::Context::Background();
  if (ctx == nullptr) return c;
  auto deadline = ctx->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return c;
  return c.WithTimeout(deadline - std::chrono::system_clock::now());
}

std::expected<CloudChoice, grpc::Status> getCloud(const util::Context& ctx, const Params& secrets,
                                                  Driver& driver) {
  CloudChoice choice;
  if (const std::string* role = Find(secrets, "awsRoleArn")) choice.roleArn = *role;
  if (const std::string* crossAccount = Find(secrets, "crossaccount")) {
    auto parsed = util::ParseBool(*crossAccount);
    if (!parsed) {
      return std::unexpected(Error(grpc::StatusCode::INVALID_ARGUMENT,
                                   "crossaccount parameter must have boolean value."));
    }
    choice.crossAccountDNSEnabled = *parsed;
  }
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
                          roleCloud.error())));
  }
  choice.cloud = std::move(*roleCloud);
  return choice;
}

grpc::Status Driver::CreateVolume(grpc::ServerContext* serverCtx,
                                  const csi::v1::CreateVolumeRequest* req,
                                  csi::v1::CreateVolumeResponse* resp) {
  VLOG(4, "CreateVolume: called with args {}", util::SanitizeRequest(*req).ShortDebugString());
  const Params& params = req->parameters();
  util::Context ctx = RequestContext(serverCtx);

  bool reuseAccessPoint = false;
  if (const std::string* reuse = Find(params, "reuseAccessPoint")) {
    auto parsed = util::ParseBool(*reuse);
    if (!parsed) {
      return Error(grpc::StatusCode::INVALID_ARGUMENT,
                   "Invalid value for reuseAccessPoint parameter");
    }
    reuseAccessPoint = *parsed;
  }
  std::string clientToken = req->name();
  if (reuseAccessPoint) {
    const std::string* pvcName = Find(params, "csi.storage.k8s.io/pvc/name");
    auto hashed = provision::get64LenHash(pvcName ? *pvcName : "");
    if (!hashed) return Error(grpc::StatusCode::INTERNAL, hashed.error().message());
    clientToken = std::move(*hashed);
    VLOG(5, "Client token : {}", clientToken);
  }

  if (req->name().empty()) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "Volume name not provided");
  }
  int64_t capacity = req->has_capacity_range() ? req->capacity_range().required_bytes() : 0;

  if (req->volume_capabilities().empty()) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "Volume capabilities not provided");
  }
  if (auto ok = volume::isValidVolumeCapabilities(req->volume_capabilities()); !ok) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 fmt::format("Volume capabilities not supported: {}", ok.error()));
  }
  if (auto ok = volume::validateFStype(req->volume_capabilities()); !ok) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 fmt::format("Volume fstype not supported: {}", ok.error()));
  }

  const std::string* mode = Find(params, "provisioningMode");
  if (!mode) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "Missing provisioningMode parameter");
  }
  if (*mode != "efs-ap") {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 "Provisioning mode " + *mode +
                     " is not supported. Only Access point provisioning: 'efs-ap' is supported");
  }

  cloud::AccessPointOptions options;
  options.CapacityGiB = capacity;
  auto fsId = provision::findFileSystemId(ctx, params);
  if (!fsId) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT,
                 fmt::format("Failed to resolve filesystem Id {}", fsId.error()));
  }
  options.FileSystemId = *fsId;

  auto choice = getCloud(ctx, req->secrets(), *this);
  if (!choice) return choice.error();
  cloud::Cloud& cloud = *choice->cloud;

  // Held from the moment the access point is known until the answer is built.
  std::optional<provision::ScopedKeyLock> lock;
  cloud::AccessPoint accessPoint;
  std::string azName;
  bool reused = false;

  if (reuseAccessPoint) {
    auto found = cloud.FindAccessPointByClientToken(ctx, clientToken, options.FileSystemId);
    if (!found)
      return UnknownStatus(util::Errorf("failed to find access point: {}", found.error()));
    if (*found) {
      VLOG(2, "Existing AccessPoint found : {}", cloud::Describe(**found));
      accessPoint.AccessPointId = (*found)->AccessPointId;
      accessPoint.FileSystemId = (*found)->FileSystemId;
      accessPoint.CapacityGiB = capacity;
      lock.emplace(lockManager_, accessPoint.AccessPointId);
      if (!lock->Lock(std::chrono::seconds(provision::ApLockWaitTimeSec))) {
        return Error(grpc::StatusCode::INTERNAL,
                     fmt::format("Could not take the lock for existing access point: {}",
                                 accessPoint.AccessPointId));
      }
      reused = true;
    }
  }

  if (!reused) {
    options.Tags[std::string(kDriverName) + "/cluster"] = "true";
    for (const auto& [key, value] : tags_) options.Tags[key] = value;

    auto ids = parseOwnerIds(params);
    if (!ids) return ids.error();
    const auto& [explicitUid, explicitGid, gidMin, gidMax] = *ids;

    if (const std::string* perms = Find(params, "directoryPerms")) options.DirectoryPerms = *perms;
    if (const std::string* az = Find(params, "az")) azName = *az;

    // Started before the listing, so creations that finish meanwhile still count.
    provision::GidAllocator::Allocation allocation = gidAllocator_.Start(options.FileSystemId);
    provision::AccessPointListing listing;
    util::Result<void> listed;
    if (!explicitUid || !explicitGid) {
      auto shared = accessPointListings_.List(ctx, cloud, choice->roleArn, options.FileSystemId);
      if (shared)
        listing = std::move(*shared);
      else
        listed = util::Fail(shared.error());
    } else {
      auto fs = cloud.DescribeFileSystem(ctx, options.FileSystemId);
      if (!fs) listed = util::Fail(fs.error());
    }
    if (!listed) return listingError(listed.error());

    std::optional<int64_t> uid = explicitUid, gid = explicitGid;
    if (!uid || !gid) {
      auto allocated =
          gidAllocator_.getNextGid(allocation, options.FileSystemId, listing, gidMin, gidMax);
      if (!allocated) return allocated.error();
      if (!uid) uid = *allocated;
      if (!gid) gid = *allocated;
    }

    auto rootDir = provision::buildRootDirectoryPath(params, req->name());
    if (!rootDir) return rootDir.error();
    options.Uid = *uid;
    options.Gid = *gid;
    options.DirectoryPath = *rootDir;

    auto created = cloud.CreateAccessPoint(ctx, clientToken, options);
    if (created || !util::Is(created.error(), cloud::ErrAlreadyExists)) {
      allocation.Done(provision::creationOutcome(created));
    }
    if (created) {
      accessPoint = std::move(*created);
    } else if (util::Is(created.error(), cloud::ErrAccessDenied)) {
      return Error(
          grpc::StatusCode::UNAUTHENTICATED,
          fmt::format("Access Denied. Please ensure you have the right AWS permissions: {}",
                      created.error()));
    } else if (!util::Is(created.error(), cloud::ErrAlreadyExists)) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Failed to create Access point in File System {} : {}",
                               options.FileSystemId, created.error()));
    } else {
      VLOG(4,
           "Access point already exists for client token {}. Retrieving existing access point "
           "details.",
           clientToken);
      auto found = cloud.FindAccessPointByClientToken(ctx, clientToken, options.FileSystemId);
      if (!found) {
        return UnknownStatus(util::Errorf(
            "Error attempting to retrieve existing access point for client token {}: {}",
            clientToken, found.error()));
      }
      if (!*found) {
        return UnknownStatus(
            util::Errorf("No access point for client token {} was returned: <nil>", clientToken));
      }
      // An attempt of this very call whose answer was lost may have made it, with this GID.
      const auto& foundUser = (*found)->PosixUser;
      allocation.Done(allocation.gid() && foundUser && foundUser->Gid == *allocation.gid()
                          ? provision::CreationOutcome::kCreated
                          : provision::CreationOutcome::kNotCreated);
      // The IDs this request allocated may differ from the ones allocated when the access point
      // was made, so only the IDs the storage class sets are compared.
      const std::string* basePath = Find(params, "basePath");
      if (auto fits = provision::validateExistingAccessPoint(
              **found, basePath ? *basePath : "", gidMin, gidMax, {explicitUid, explicitGid});
          !fits) {
        return Error(grpc::StatusCode::ALREADY_EXISTS,
                     fmt::format("Invalid existing access point: {}", fits.error()));
      }
      accessPoint = std::move(**found);
    }

    lock.emplace(lockManager_, accessPoint.AccessPointId);
    if (!lock->Lock(std::chrono::seconds(provision::ApLockWaitTimeSec))) {
      return Error(grpc::StatusCode::INTERNAL,
                   fmt::format("Could not take the lock after creating access point: {}",
                               accessPoint.AccessPointId));
    }
  }

  csi::v1::Volume* volume = resp->mutable_volume();
  if (!choice->roleArn.empty()) {
    auto& volContext = *volume->mutable_volume_context();
    if (choice->crossAccountDNSEnabled) {
      volContext["crossaccount"] = "true";
    } else {
      auto mountTarget = cloud.DescribeMountTargets(ctx, options.FileSystemId, azName);
      if (mountTarget) {
        volContext["mounttargetip"] = mountTarget->IPAddress;
      } else {
        LOG_WARNING(
            "Failed to describe mount targets for file system {}. Skip using `mounttargetip` "
            "mount option: {}",
            options.FileSystemId, mountTarget.error());
      }
    }
  }
  volume->set_capacity_bytes(capacity);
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
  if (auto parsed = volume::parseVolumeId(req->volume_id()); !parsed) {
    return Error(grpc::StatusCode::NOT_FOUND,
                 fmt::format("Volume not found, err: {}", StatusText(parsed.error())));
  }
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
