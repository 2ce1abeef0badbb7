/*
 * Splits a volume ID string into its parts, and checks lists of CSI volume capabilities against
 * the access modes, access types and filesystem types accepted here. Parsing reports failures as
 * gRPC statuses, while the capability checks return plain util errors. The combined check runs the
 * access mode check and then the access type check. The filesystem type check is not part of it,
 * so a caller that wants it must call it as well.
 */
#include "pkg/volume/volume_rules.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <vector>

#include "pkg/util/path.h"
#include "pkg/util/strings.h"

namespace vellomir::volume {
namespace {

using AccessMode = csi::v1::VolumeCapability::AccessMode;

constexpr std::array volumeCapAccessModes = {
    AccessMode::SINGLE_NODE_WRITER,
    AccessMode::MULTI_NODE_MULTI_WRITER,
};

// The empty entry accepts a mount that leaves fs_type unset, since an unset proto3 string reads as
// empty.
constexpr std::array<std::string_view, 2> supportedFSTypes = {"efs", ""};

// Falls back to the decimal number because a proto3 enum field can hold a value that has no name:
// 42 yields "42" instead of a blank item in the error list.
std::string ModeName(AccessMode::Mode mode) {
  const std::string& name = AccessMode::Mode_Name(mode);
  return name.empty() ? std::to_string(static_cast<int>(mode)) : name;
}

grpc::Status InvalidArgument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

}  // namespace

std::expected<VolumeIdParts, grpc::Status> parseVolumeId(std::string_view volumeId) {
  if (!volumeId.starts_with("fs-")) {
    return std::unexpected(InvalidArgument(fmt::format(
        "volume ID '{}' is invalid: Expected a file system ID of the form 'fs-...'", volumeId)));
  }
  // Position decides what a field means, so empty fields must survive the split: "fs-abc::fsap-1"
  // gives three fields, the middle one empty.
  std::vector<std::string_view> fields = util::Split(volumeId, ':');
  if (fields.size() > 3) {
    return std::unexpected(InvalidArgument(fmt::format(
        "volume ID '{}' is invalid: Expected at most three fields separated by ':'", volumeId)));
  }
  VolumeIdParts parts;
  parts.fileSystemId = std::string(fields[0]);
  if (fields.size() >= 2 && !fields[1].empty()) parts.subpath = util::CleanPath(fields[1]);
  if (fields.size() == 3 && !fields[2].empty()) {
    if (!fields[2].starts_with("fsap-")) {
      return std::unexpected(InvalidArgument(fmt::format(
          "volume ID '{}' has an invalid access point ID '{}': Expected it to be of the form "
          "'fsap-...'",
          volumeId, fields[2])));
    }
    parts.accessPointId = std::string(fields[2]);
  }
  return parts;
}

bool isValidAccessPointId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
  }
  return true;
}

util::Result<void> isValidVolumeCapabilities(const VolumeCapabilities& caps) {
  if (auto ok = validateAccessMode(caps); !ok) return ok;
  return validateAccessType(caps);
}

util::Result<void> validateAccessMode(const VolumeCapabilities& caps) {
  std::vector<std::string> invalid;
  for (const auto& cap : caps) {
    // A capability without an access mode reads as UNKNOWN (0), which is never supported.
    AccessMode::Mode mode = cap.access_mode().mode();
    bool supported = false;
    for (auto ok : volumeCapAccessModes) supported |= (mode == ok);
    if (!supported) invalid.push_back(ModeName(mode));
  }
  if (!invalid.empty()) return util::Failf("invalid access mode: {}", fmt::join(invalid, ","));
  return {};
}

util::Result<void> validateAccessType(const VolumeCapabilities& caps) {
  for (const auto& cap : caps) {
    if (!cap.has_mount()) return util::Failf("only filesystem volumes are supported");
  }
  return {};
}

util::Result<void> validateFStype(const VolumeCapabilities& caps) {
  std::vector<std::string> invalid;
  for (const auto& cap : caps) {
    // For a block capability mount() returns the default instance, whose fs_type is empty, so the
    // capability passes here and is left to validateAccessType.
    const std::string& fsType = cap.mount().fs_type();
    bool supported = false;
    for (auto ok : supportedFSTypes) supported |= (fsType == ok);
    if (!supported) invalid.push_back(fsType);
  }
  if (!invalid.empty()) return util::Failf("invalid fstype: {}", fmt::join(invalid, ","));
  return {};
}

}  // namespace vellomir::volume
