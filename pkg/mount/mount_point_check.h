// The quick, lenient test for a mount point: the kernel's file status of the path alone,
// without reading the mount table.
#pragma once

#include <string>

#include "pkg/util/error.h"

namespace vellomir::mount {

// True when `path` (symbolic links followed) is likely not a mount point. Asks the kernel
// whether the path is the root of a mount (statx, STATX_ATTR_MOUNT_ROOT), which also sees a
// bind mount of a directory from the same file system; where the kernel cannot say, falls
// back to LikelyNotMountPointByDevice. A path that does not exist gives false with no error
// (callers rely on that); any other failure is an error naming the path.
util::Result<bool> LikelyNotMountPoint(const std::string& path);

// The older test: a mount point lies on another device than its parent directory. Misses bind
// mounts within one file system. Same answers as above for a missing path and failures.
util::Result<bool> LikelyNotMountPointByDevice(const std::string& path);

}  // namespace vellomir::mount
