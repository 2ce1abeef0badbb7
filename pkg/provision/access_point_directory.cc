#include "pkg/provision/access_point_directory.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <random>

#include "pkg/log/log.h"
#include "pkg/util/echo.h"
#include "pkg/util/parse.h"
#include "pkg/util/path.h"
#include "pkg/util/strings.h"

namespace vellomir::provision {
namespace {

// Placeholder name -> request parameter whose value replaces it.
const std::map<std::string, std::string>& subPathPatternComponents() {
  static const std::map<std::string, std::string> components = {
      {".PVC.name", "csi.storage.k8s.io/pvc/name"},
      {".PVC.namespace", "csi.storage.k8s.io/pvc/namespace"},
      {".PV.name", "csi.storage.k8s.io/pv/name"},
  };
  return components;
}

std::string Param(const VolumeParams& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

grpc::Status InvalidArgument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8). The system's
// calls take paths as C strings, so a NUL would cut the path short; the others have no place
// in a directory name and would garble every message and log line that shows it.
bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// An InvalidArgument naming what holds a control character, when `value` does.
std::optional<grpc::Status> refuseControlCharacters(std::string_view what, std::string_view value) {
  if (!HasControlCharacter(value)) return std::nullopt;
  return InvalidArgument(fmt::format(
      "{} {} holds a control character, which an access point's directory path may not contain",
      what, util::EchoQuoted(value)));
}

}  // namespace

std::vector<std::string> getSupportedComponentNames() {
  std::vector<std::string> names;
  for (const auto& [name, key] : subPathPatternComponents()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::string, grpc::Status> interpolateRootDirectoryName(
    std::string_view rootDirectoryPath, const VolumeParams& volumeParams) {
  if (auto refused = refuseControlCharacters("Parameter subPathPattern", rootDirectoryPath)) {
    return std::unexpected(*refused);
  }
  struct Replacement {
    std::string old, key, value;
  };
  std::vector<Replacement> replacements;
  for (const auto& [name, key] : subPathPatternComponents()) {
    replacements.push_back({"${" + name + "}", key, Param(volumeParams, key)});
  }
  // One left-to-right pass; inserted values are never scanned again.
  std::string result;
  for (size_t i = 0; i < rootDirectoryPath.size();) {
    bool replaced = false;
    for (const auto& [old, key, value] : replacements) {
      if (rootDirectoryPath.substr(i).starts_with(old)) {
        if (auto refused = refuseControlCharacters("Parameter " + key, value)) {
          return std::unexpected(*refused);
        }
        result += value;
        i += old.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) result += rootDirectoryPath[i++];
  }
  if (result.find("${") != std::string::npos || result.find('}') != std::string::npos) {
    return std::unexpected(InvalidArgument(fmt::format(
        "Path specified \"{}\" contains invalid elements. Can only contain [{}]",
        util::EchoValue(rootDirectoryPath), fmt::join(getSupportedComponentNames(), " "))));
  }
  return result;
}

std::expected<bool, grpc::Status> validateEfsPathRequirements(std::string_view proposedPath) {
  if (proposedPath.size() > 100) {
    return std::unexpected(InvalidArgument(fmt::format(
        "Proposed path '{}' exceeds EFS limit of 100 characters", util::EchoValue(proposedPath))));
  }
  if (std::count(proposedPath.begin(), proposedPath.end(), '/') > 5) {
    return std::unexpected(InvalidArgument(fmt::format(
        "Proposed path '{}' EFS limit of 4 subdirectories", util::EchoValue(proposedPath))));
  }
  return true;
}

std::expected<std::string, grpc::Status> buildRootDirectoryPath(const VolumeParams& volumeParams,
                                                                std::string_view volumeName) {
  std::string basePath = Param(volumeParams, "basePath");
  if (auto refused = refuseControlCharacters("Parameter basePath", basePath)) {
    return std::unexpected(*refused);
  }
  std::string name;
  if (auto pattern = volumeParams.find("subPathPattern"); pattern != volumeParams.end()) {
    auto interpolated = interpolateRootDirectoryName(pattern->second, volumeParams);
    if (!interpolated) return std::unexpected(interpolated.error());
    name = *interpolated;
    LOG_INFO("Using user-specified structure for access point directory.");
    // Only a valid "false" turns the suffix off; anything else, absent included, keeps it.
    auto unique = volumeParams.find("ensureUniqueDirectory");
    std::optional<bool> ensureUnique;
    if (unique != volumeParams.end()) {
      if (auto parsed = util::ParseBool(unique->second)) ensureUnique = *parsed;
    }
    if (ensureUnique.value_or(true)) {
      LOG_INFO("Appending PVC UID to path.");
      name += "-" + NewUuid();
    } else {
      LOG_INFO("Not appending PVC UID to path.");
    }
  } else {
    LOG_INFO("Using PV name for access point directory.");
    if (auto refused = refuseControlCharacters("Volume name", volumeName)) {
      return std::unexpected(*refused);
    }
    name = std::string(volumeName);
  }
  std::string path = util::CleanPath("/" + basePath + "/" + name);
  if (auto ok = validateEfsPathRequirements(path); !ok) return std::unexpected(ok.error());
  LOG_INFO("Using {} as the access point directory.", util::EchoValue(path));
  return path;
}

bool IsAtOrBelow(std::string_view path, std::string_view dir) {
  const std::string cleanPath = util::CleanPath("/" + std::string(path));
  const std::string cleanDir = util::CleanPath("/" + std::string(dir));
  if (cleanDir == "/" || cleanPath == cleanDir) return true;
  return cleanPath.starts_with(cleanDir) && cleanPath[cleanDir.size()] == '/';
}

util::Result<std::string> get64LenHash(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  if (SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data()) ==
      nullptr) {
    return util::Failf("could not compute the SHA-256 of the client token's source");
  }
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

util::Result<ReuseTokens> reuseClientTokens(std::string_view claimNamespace,
                                            std::string_view claimName) {
  auto current = get64LenHash(fmt::format("{}/{}", claimNamespace, claimName));
  if (!current) return std::unexpected(current.error());
  auto legacy = get64LenHash(claimName);
  if (!legacy) return std::unexpected(legacy.error());
  return ReuseTokens{.current = std::move(*current), .legacy = std::move(*legacy)};
}

util::Result<void> validateExistingAccessPoint(const cloud::AccessPoint& existingAccessPoint,
                                               std::string_view basePath, int64_t gidMin,
                                               int64_t gidMax,
                                               const ExplicitOwnerIds& explicitIds) {
  // The root directory was built from the cleaned base path, so the cleaned forms are
  // compared, element by element: "/team" holds "/team/x" but not "/team-b".
  if (!IsAtOrBelow(existingAccessPoint.AccessPointRootDir, basePath)) {
    return util::Failf(
        "Access point found but has different base path than what's specified in storage class");
  }
  if (!existingAccessPoint.PosixUser) {
    return util::Failf("Access point found but PosixUser is nil");
  }
  const cloud::PosixUser& user = *existingAccessPoint.PosixUser;
  // A storage class may set IDs outside the range (they are never checked against it when the
  // access point is made), so a retry meeting its own access point compares them instead.
  // Allocated IDs, user and group alike, come from the one range.
  const auto check = [&](std::string_view name, int64_t found,
                         const std::optional<int64_t>& explicitId) -> util::Result<void> {
    if (explicitId) {
      if (found == *explicitId) return {};
      return util::Failf(
          "Access point found but its {} {} differs from the {} {} specified in storage class",
          name, found, util::AsciiLower(name), *explicitId);
    }
    if (found < gidMin || found > gidMax) {
      return util::Failf("Access point found but its {} is outside the specified range", name);
    }
    return {};
  };
  if (auto gid = check("GID", user.Gid, explicitIds.gid); !gid) return gid;
  return check("UID", user.Uid, explicitIds.uid);
}

std::string NewUuid() {
  std::array<unsigned char, 16> b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The kernel's generator through std::random_device is a sound fallback for a name suffix.
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace vellomir::provision
