// Renaming a directory below a base directory without ever leaving it.
//
// The same walk as RemoveTree (remove_tree.h): one component at a time from the base, never
// through a symbolic link and never into another mount, so a path from a request or a cloud
// answer cannot make the rename touch anything outside the tree.
//
// Example:
//   auto renamed = RenameBelow("/mnt/fs", "/teams/a", "archived-a-20240101T000000Z");
//   // *renamed: /mnt/fs/teams/a is now /mnt/fs/teams/archived-a-20240101T000000Z
#pragma once

#include <string>

#include "pkg/util/error.h"

namespace vellomir::util {

// Renames the directory `base`/`relative` to `newName` inside the same parent directory.
// `relative` is a slash-separated path below `base` ("." and ".." refused); `newName` is one
// path element. Answers false, and renames nothing, when the path does not exist, is not a
// directory, is a mount point or passes through a symbolic link. An entry that already has
// the new name is never replaced: that is an error, as is any path holding a NUL byte.
Result<bool> RenameBelow(const std::string& base, const std::string& relative,
                         const std::string& newName);

}  // namespace vellomir::util
