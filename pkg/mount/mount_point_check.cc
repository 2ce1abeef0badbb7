/*
 * Judges from file status alone whether a path is likely not a mount point. The kernel's
 * mount-root attribute decides where it is reported; otherwise the device numbers of the path and
 * its parent are compared.
 */
#include "pkg/mount/mount_point_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "pkg/mount/mounter_internal.h"

namespace vellomir::mount {
namespace {

util::Error StatError(const std::string& path, int err) {
  return util::Errorf("stat {}: {}", path, ErrnoText(err));
}

}  // namespace

util::Result<bool> LikelyNotMountPoint(const std::string& path) {
  struct statx status = {};
  // STATX_TYPE keeps the request small; the mount-root answer comes in the attributes, which the
  // request mask does not select.
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE, &status) != 0) {
    if (errno == ENOENT) return false;
    return util::Fail(StatError(path, errno));
  }
  // The mask says which attributes are reported at all. Without this test, an unsupported bit
  // would read as "not a mount root".
  if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    return LikelyNotMountPointByDevice(path);  // a kernel older than 5.8
  }
  return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
}

util::Result<bool> LikelyNotMountPointByDevice(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    return util::Fail(StatError(path, errno));
  }
  const std::string parent = ParentDirectory(path);
  struct stat parent_status;
  if (::stat(parent.c_str(), &parent_status) != 0) return util::Fail(StatError(parent, errno));
  return status.st_dev == parent_status.st_dev;
}

}  // namespace vellomir::mount
