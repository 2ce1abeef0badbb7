// Text forms of the facade's records for logs.
#include <fmt/format.h>

#include "pkg/cloud/cloud.h"

namespace vellomir::cloud {

// A missing PosixUser prints as <nil>, so the optional is not dereferenced when empty. The doubled
// braces are fmt escapes for literal ones.
std::string Describe(const AccessPoint& ap) {
  std::string user = ap.PosixUser
                         ? fmt::format("{{Gid:{} Uid:{}}}", ap.PosixUser->Gid, ap.PosixUser->Uid)
                         : "<nil>";
  return fmt::format(
      "{{AccessPointId:{} FileSystemId:{} AccessPointRootDir:{} CapacityGiB:{} PosixUser:{}}}",
      ap.AccessPointId, ap.FileSystemId, ap.AccessPointRootDir, ap.CapacityGiB, user);
}

std::string Describe(const AccessPointOptions& o) {
  std::string tags;
  // A space goes in front of each pair but the first: tags a=1 and b=2 give "a:1 b:2", and no tags
  // give "map[]".
  for (const auto& [k, v] : o.Tags) tags += (tags.empty() ? "" : " ") + k + ":" + v;
  return fmt::format(
      "{{CapacityGiB:{} FileSystemId:{} Uid:{} Gid:{} DirectoryPerms:{} DirectoryPath:{} "
      "Tags:map[{}]}}",
      o.CapacityGiB, o.FileSystemId, o.Uid, o.Gid, o.DirectoryPerms, o.DirectoryPath, tags);
}

}  // namespace vellomir::cloud
