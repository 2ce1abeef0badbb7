/*
 * Turns the text of a mountinfo table into decoded entries and finds the identity of the mount in
 * sight at a path. Text comes in through ReadTableFile and is split into lines and fields before
 * the escapes are decoded. The look-up passes the decoded paths to MountTablePath and then
 * searches the same table for its answer, so both steps see one snapshot. Nothing is cached: a
 * look-up without a table reads the file again.
 */
#include "pkg/mount/mount_info.h"

#include <fmt/format.h>

#include "pkg/mount/mount_lookup.h"
#include "pkg/mount/mount_table.h"
#include "pkg/util/quote.h"
#include "pkg/util/strings.h"

namespace vellomir::mount {
namespace {

// Fields before the optional ones.
constexpr size_t kLeadingFields = 6;

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::string_view field : util::Split(line, ' ')) {
    if (!field.empty()) fields.push_back(field);
  }
  return fields;
}

}  // namespace

util::Result<std::vector<MountInfo>> ParseMountInfo(std::string_view content,
                                                    std::string_view source) {
  std::vector<MountInfo> mounts;
  const std::vector<std::string_view> lines = util::Split(content, '\n');
  for (size_t index = 0; index < lines.size(); ++index) {
    const std::vector<std::string_view> fields = Fields(lines[index]);
    if (fields.empty()) continue;
    // Optional fields vary in number, so the lone "-" is searched for from index 6 on. With one
    // optional field at index 6, the dash is at 7, the type at 8 and the source at 9.
    size_t separator = kLeadingFields;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // Covers a short line, a line without a dash and a line ending in the dash. Past this check,
    // every index up to separator + 1 exists.
    if (separator + 1 >= fields.size()) {
      return util::Failf(
          "malformed mount table {} line {}: expected {} fields, then \"-\" and the file system "
          "type: {}",
          source, index + 1, kLeadingFields, util::Quote(lines[index]));
    }
    MountInfo mount;
    mount.identity = fmt::format("{} {}", fields[0], fields[2]);
    mount.path = UnescapeMountField(fields[4]);
    mount.type = UnescapeMountField(fields[separator + 1]);
    // Some file systems give no source; the kernel then leaves the field out.
    if (separator + 2 < fields.size()) mount.source = UnescapeMountField(fields[separator + 2]);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

util::Result<std::vector<MountInfo>> ReadMountInfo(const std::string& path) {
  auto content = ReadTableFile(path);
  if (!content) return util::Fail(content.error());
  return ParseMountInfo(*content, path);
}

std::string MountIdentityAt(const std::string& path, const std::vector<MountInfo>& table) {
  std::vector<MountPoint> points;
  points.reserve(table.size());
  for (const MountInfo& mount : table) {
    // Path is the one member MountTablePath compares, so the others stay unset.
    MountPoint point;
    point.Path = mount.path;
    points.push_back(std::move(point));
  }
  // This returns a path even when no entry stands at it; the loop below then matches nothing and
  // the identity stays empty.
  const std::string listed = MountTablePath(path, points);
  std::string identity;
  for (const MountInfo& mount : table) {
    if (mount.path == listed) identity = mount.identity;  // the last one is the one in sight
  }
  return identity;
}

std::string MountIdentityAt(const std::string& path) {
  auto table = ReadMountInfo();
  return table ? MountIdentityAt(path, *table) : std::string();
}

}  // namespace vellomir::mount
