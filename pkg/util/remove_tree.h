// Removing a directory tree without ever leaving it.
//
// The tree is reached from a base directory one component at a time without following
// symbolic links, and removal never follows a link nor enters another mount, so text from a
// request or a cloud answer can never point the removal elsewhere on the host.
//
// The tree's owner controls its shape, so the removal is built to survive any shape: it walks
// the tree iteratively with at most a handful of open descriptors, reads each directory in
// fixed-size batches and keeps no name or path per level, so its memory does not grow with the
// tree's depth or width. It keeps only the identities of entries it could not remove (bounded;
// it gives up past that bound), and builds a path only for the error message.
#pragma once

#include <string>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::util {

// Removes the directory `base`/`relative` with everything below it, the directory itself
// included. `relative` is a slash-separated path below `base`; "." and ".." are refused.
// Returns true when the tree was there and is gone, false when there was nothing to remove:
// the path does not exist, is not a directory, passes through a symbolic link or is another
// mount. An error means the tree is not (wholly) gone: the walk could not start, `ctx` ended
// first, or entries could not be removed (busy, other mounts, failures); its message says
// which, and names the first entry left and why. What is left can be removed by calling again.
Result<bool> RemoveTree(const std::string& base, const std::string& relative, const Context& ctx);

// Removes the directory `path` if it is empty; a path that is already gone is success.
// Anything else (a directory with entries, a mount point in use, a file) is an error naming
// the path.
Result<void> RemoveEmptyDir(const std::string& path);

}  // namespace vellomir::util
