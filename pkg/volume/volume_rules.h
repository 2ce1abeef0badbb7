// pkg/volume: the volume ID grammar and capability rules that the controller, the node and the
// usage cache share. Depends only on the CSI messages and pkg/util.
//
// The volume ID grammar and the volume capability rules that the controller and the node share.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"
#include "proto/csi/v1/csi.pb.h"

namespace vellomir::volume {

// The parts of a volume ID "fs-id[:sub-path[:fsap-id]]". Empty means absent.
struct VolumeIdParts {
  std::string fileSystemId;
  std::string subpath;  // lexically cleaned
  std::string accessPointId;
};

// Splits and checks a volume ID. Errors are InvalidArgument statuses, ready for a CSI caller.
std::expected<VolumeIdParts, grpc::Status> parseVolumeId(std::string_view volumeId);

// Whether `id` is safe to pass on as an access point ID: letters, digits and "-" only, not
// empty. Such IDs end up in mount options and host paths, where "," or "/" would change them.
bool isValidAccessPointId(std::string_view id);

using VolumeCapabilities = google::protobuf::RepeatedPtrField<csi::v1::VolumeCapability>;

// The capability checks return plain errors; each caller words its own status around them.
// An empty list passes every check.
util::Result<void> isValidVolumeCapabilities(const VolumeCapabilities& caps);
util::Result<void> validateAccessMode(const VolumeCapabilities& caps);
util::Result<void> validateAccessType(const VolumeCapabilities& caps);
util::Result<void> validateFStype(const VolumeCapabilities& caps);

}  // namespace vellomir::volume
