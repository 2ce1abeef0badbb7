// pkg/cloud: the cloud facade, metadata sources, retry policies and the role facade cache.
// Depends on pkg/cloud/aws, pkg/kube and the folders below them.
//
// The cloud facade: the one place where the driver talks to the EFS API.
//
// Callers see plain records and three sentinel errors that they compare by identity with
// util::Is (the facade returns the sentinels themselves, never wrapped). Every other failure
// is a new error whose text names the operation and carries the API's error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cloud/metadata.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::cloud {

// The most access points the service lets one file system hold, and so the widest GID range
// the allocator searches.
inline constexpr int64_t AccessPointPerFsLimit = 10000;
// Access points asked for per DescribeAccessPoints page: the largest page the service gives.
inline constexpr int32_t AccessPointPageSize = 1000;

inline const util::Error ErrNotFound("Resource was not found");
inline const util::Error ErrAlreadyExists("Resource already exists");
inline const util::Error ErrAccessDenied("Access denied");

struct PosixUser {
  int64_t Gid = 0;
  int64_t Uid = 0;
};

struct AccessPoint {
  std::string AccessPointId;
  std::string FileSystemId;
  std::string AccessPointRootDir;  // empty where the operation does not report it
  int64_t CapacityGiB = 0;         // only CreateAccessPoint fills it, from its options
  std::optional<cloud::PosixUser> PosixUser;
  // The access point's tags, where the operation reports them (CreateAccessPoint does not).
  std::map<std::string, std::string> Tags;
  // "creating", "available", "updating", "deleting", "deleted" or "error"; empty where the
  // operation does not report it (CreateAccessPoint).
  std::string LifeCycleState;
};

// Whether the service reports the access point on its way out ("deleting" or "deleted"): no
// volume may be handed it, and it uses no directory any more.
inline bool IsDying(const AccessPoint& ap) {
  return ap.LifeCycleState == "deleting" || ap.LifeCycleState == "deleted";
}

struct AccessPointOptions {
  int64_t CapacityGiB = 0;  // not sent to the service
  std::string FileSystemId;
  int64_t Uid = 0;
  int64_t Gid = 0;
  std::string DirectoryPerms;  // octal text, sent unchanged
  std::string DirectoryPath;
  std::map<std::string, std::string> Tags;
};

struct MountTarget {
  std::string AZName;
  std::string AZId;
  std::string MountTargetId;
  std::string IPAddress;
};

struct FileSystem {
  std::string FileSystemId;
};

// Records as single-line text with their field names, for logs.
std::string Describe(const AccessPoint& ap);
std::string Describe(const AccessPointOptions& options);

// Thread-safe: one facade serves every concurrent CSI call.
class Cloud {
 public:
  virtual ~Cloud() = default;

  virtual util::Result<AccessPoint> CreateAccessPoint(const util::Context& ctx,
                                                      const std::string& clientToken,
                                                      const AccessPointOptions& options) = 0;
  virtual util::Result<void> DeleteAccessPoint(const util::Context& ctx,
                                               const std::string& accessPointId) = 0;
  virtual util::Result<AccessPoint> DescribeAccessPoint(const util::Context& ctx,
                                                        const std::string& accessPointId) = 0;
  virtual util::Result<FileSystem> DescribeFileSystem(const util::Context& ctx,
                                                      const std::string& fileSystemId) = 0;
  // The mount target in zone `azName` when one is available there, else a random available one.
  virtual util::Result<MountTarget> DescribeMountTargets(const util::Context& ctx,
                                                         const std::string& fileSystemId,
                                                         const std::string& azName) = 0;
  // The first access point of the file system, in the service's order, that carries
  // `clientToken`; nullopt (and no error) when none does. Pages are read until it is found.
  virtual util::Result<std::optional<AccessPoint>> FindAccessPointByClientToken(
      const util::Context& ctx, const std::string& clientToken,
      const std::string& fileSystemId) = 0;
  virtual const MetadataService& GetMetadata() const = 0;
  // Every access point of the file system, read page by page.
  virtual util::Result<std::vector<AccessPoint>> ListAccessPoints(
      const util::Context& ctx, const std::string& fileSystemId) = 0;
};

// Whether a failed call may still have been carried out: one of its attempts went out and got
// no answer (a lost connection, a deadline that passed) or a server error. Only a later
// listing shows what happened. False for the sentinels, which are the service's refusals.
bool OutcomeUnknown(const util::Error& err);

// The driver's own facade, acting with the credentials of its environment. Fails only when
// the machine's instance ID, region and zone cannot be learnt.
util::Result<std::shared_ptr<Cloud>> NewCloud(bool adaptiveRetryMode);
// A facade that acts as `awsRoleArn` (STS AssumeRole, called with the environment's
// credentials, renewed before they expire). It has retry and rate-limit state of its own,
// shared with no other facade. `ctx`, the deadline of the request that needs the facade,
// bounds the reads of the machine's metadata. Callers keep the facade for later requests
// (see role_cloud_cache.h) rather than build one per request.
util::Result<std::shared_ptr<Cloud>> NewCloudWithRole(const util::Context& ctx,
                                                      const std::string& awsRoleArn,
                                                      bool adaptiveRetryMode);

}  // namespace vellomir::cloud
