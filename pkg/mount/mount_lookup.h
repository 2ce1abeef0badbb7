// Finding a path in the kernel's mount table without asking the file system mounted there.
//
// A stat, realpath or open of a mount point goes to the file system mounted on it: when its
// server has died the call fails (ENOTCONN, ESTALE, EIO), and when the server stopped answering
// it waits, for ever on a hard NFS mount. The mount table says whether a path is a mount point
// without that: only the directory that holds the path is resolved, and it lies on the parent
// file system.
//
// Example:
//   auto table = mounter.List();
//   if (!table) return util::Fail(table.error());
//   const std::string listed = MountTablePath(target, *table);
//   if (CountMountsAt(*table, listed) == 0) ... not a mount point ...
#pragma once

#include <string>
#include <vector>

#include "pkg/mount/mounter.h"

namespace vellomir::mount {

// `path` as the mount table would list it: cleaned, made absolute, its parent directory with
// symbolic links resolved and its last name kept. When that is no mount point and names a
// symbolic link, the link is followed (lexically, up to 40 links) to what it names, so a link
// to a mount point finds the mount. A mount point itself is never looked at; a path whose
// parent cannot be resolved is used as it was cleaned.
std::string MountTablePath(const std::string& path, const std::vector<MountPoint>& table);

// How many entries of `table` are mounted at exactly `listedPath` (stacked mounts count once
// each).
int CountMountsAt(const std::vector<MountPoint>& table, const std::string& listedPath);

}  // namespace vellomir::mount
