// The kernel's per-process mount table, /proc/self/mountinfo, which names each mount by an ID of
// its own: a mount made at a path where another one stood, or stood before it was detached, has
// a different ID, where the path and the device text of /proc/mounts may be the same.
//
// A line is
//   ID PARENT MAJOR:MINOR ROOT MOUNT-POINT MOUNT-OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
// with a space, tab, newline or backslash inside a field written as an octal escape.
//
// Example:
//   const std::string mount = MountIdentityAt(target);
//   if (mount.empty()) ... nothing is mounted there (or the table cannot be read) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace vellomir::mount {

inline constexpr char kMountInfoPath[] = "/proc/self/mountinfo";

struct MountInfo {
  // "ID MAJOR:MINOR": the kernel reuses an ID only after the mount that held it is gone for
  // good, and gives a file system with an anonymous device (FUSE, NFS) a new device number
  // with each mount, so together they name one mount for as long as anything can wait on it.
  std::string identity;
  std::string path;  // the mount point, decoded
  std::string type;
  std::string source;
};

// The entries of the table in `content`, in order. A line without the fields above is an
// error naming `source`, the line number and the line.
util::Result<std::vector<MountInfo>> ParseMountInfo(std::string_view content,
                                                    std::string_view source);

// Reads the table at `path` until two reads agree (see ReadConsistently) and parses it.
util::Result<std::vector<MountInfo>> ReadMountInfo(const std::string& path = kMountInfoPath);

// The identity of the mount in sight at `path` (the last of a stack), found as the mount table
// lookup finds a path (mount_lookup.h: the mount point itself is never looked at). Empty when
// nothing is mounted there or `table` does not list it.
std::string MountIdentityAt(const std::string& path, const std::vector<MountInfo>& table);

// As above, with the table read from /proc/self/mountinfo; empty when it cannot be read.
std::string MountIdentityAt(const std::string& path);

}  // namespace vellomir::mount
