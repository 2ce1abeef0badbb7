// pkg/provision: what CreateVolume and DeleteVolume are made of below their handlers (root
// directory naming, GIDs, per-access-point locks, file system ID references). Depends on
// pkg/cloud, pkg/kube and the folders below them, never on pkg/driver.
//
// How CreateVolume names an access point's root directory, checks it against the service's
// limits, derives reuse tokens, and checks an access point found again by its token.
#pragma once

#include <google/protobuf/map.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cloud/cloud.h"
#include "pkg/util/error.h"

namespace vellomir::provision {

using VolumeParams = google::protobuf::Map<std::string, std::string>;

// Replaces ${.PVC.name}, ${.PVC.namespace} and ${.PV.name} with the request's parameters. A
// pattern, or a value put into it, that holds a control character is an InvalidArgument
// naming the parameter.
std::expected<std::string, grpc::Status> interpolateRootDirectoryName(
    std::string_view rootDirectoryPath, const VolumeParams& volumeParams);

// The placeholder names, sorted.
std::vector<std::string> getSupportedComponentNames();

// At most 100 bytes and at most five "/". Errors are InvalidArgument statuses.
std::expected<bool, grpc::Status> validateEfsPathRequirements(std::string_view proposedPath);

// The root directory path for a new access point, from "basePath", "subPathPattern" and
// "ensureUniqueDirectory", or the volume name when there is no pattern. Control characters in
// any of them are refused (InvalidArgument naming the parameter).
std::expected<std::string, grpc::Status> buildRootDirectoryPath(const VolumeParams& volumeParams,
                                                                std::string_view volumeName);

// Whether `path` is the directory `dir` or lies below it, comparing whole path elements of
// both after the lexical clean-up of root directory paths (each is taken as rooted at "/").
//
// Example:
//   IsAtOrBelow("/team/x", "team") && !IsAtOrBelow("/team-b", "/team")
bool IsAtOrBelow(std::string_view path, std::string_view dir);

// SHA-256 of the text as 64 lower-case hexadecimal characters; an error when the digest
// cannot be computed.
util::Result<std::string> get64LenHash(std::string_view text);

// The client tokens under which reuseAccessPoint finds a claim's access point.
struct ReuseTokens {
  // What new access points are made with: the claim's namespace and name. Neither can hold
  // a "/", so two claims never share it.
  std::string current;
  // What earlier releases made them with: the claim's name alone, shared by claims of one
  // name in every namespace.
  std::string legacy;
};
util::Result<ReuseTokens> reuseClientTokens(std::string_view claimNamespace,
                                            std::string_view claimName);

// The owner IDs that a storage class sets with "uid" and "gid"; an absent one was allocated.
struct ExplicitOwnerIds {
  std::optional<int64_t> uid{};
  std::optional<int64_t> gid{};
};

// A plain error when the access point does not fit the storage class: its root directory
// must lie at or below the base path (IsAtOrBelow). An owner ID that the storage class sets
// must equal the access point's; an allocated one must lie in [gidMin, gidMax], since the
// allocation that made it drew from that range.
util::Result<void> validateExistingAccessPoint(const cloud::AccessPoint& existingAccessPoint,
                                               std::string_view basePath, int64_t gidMin,
                                               int64_t gidMax,
                                               const ExplicitOwnerIds& explicitIds = {});

// A random version-4 UUID in its 36-character text form.
std::string NewUuid();

}  // namespace vellomir::provision
