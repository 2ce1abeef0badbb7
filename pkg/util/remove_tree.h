// Removing a directory tree without ever leaving it.
//
// The tree is reached from a base directory one component at a time without following
// symbolic links, and removal never follows a link nor enters another mount, so text from a
// request or a cloud answer can never point the removal elsewhere on the host.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/util/error.h"

namespace vellomir::util {

struct RemoveTreeResult {
  bool found = false;      // the path named a directory (not a link, not another mount)
  int64_t remaining = 0;   // entries left behind (busy, other mounts, failures)
  std::string firstError;  // why the first entry could not be removed, when any
};

// Removes the directory `base`/`relative` with everything below it, the directory itself
// included. `relative` is a slash-separated path below `base`; "." and ".." are refused.
// Nothing is removed when the path does not exist, is not a directory, or passes through a
// symbolic link. An error means the walk could not start (base unreadable, relative invalid);
// entries that could not be removed are counted in the result, not returned as errors.
Result<RemoveTreeResult> RemoveTree(const std::string& base, const std::string& relative);

// Removes the directory `path` if it is empty; a path that is already gone is success.
// Anything else (a directory with entries, a mount point in use, a file) is an error naming
// the path.
Result<void> RemoveEmptyDir(const std::string& path);

}  // namespace vellomir::util
