// The kernel's mount table in the /proc/mounts format: one mount a line, six fields separated
// by blanks (device, mount point, type, options, dump frequency, fsck pass), where the kernel
// writes a space, tab, newline or backslash inside a field as an octal escape (\040, \011,
// \012, \134).
//
// Example:
//   auto mounts = ReadMountTable("/proc/mounts");
//   if (!mounts) return util::Fail(mounts.error());
//   for (const MountPoint& mp : *mounts) ... mp.Path ...
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mount/mounter.h"
#include "pkg/util/error.h"

namespace vellomir::mount {

// The entries of the table in `content`, in order. Blank lines are skipped; a line without
// exactly six fields is an error naming `source`, the line number and the line.
util::Result<std::vector<MountPoint>> ParseMountTable(std::string_view content,
                                                      std::string_view source);

// Reads the table file at `path` whole (see ReadTableFile) and parses it.
util::Result<std::vector<MountPoint>> ReadMountTable(const std::string& path);

// The kernel writes a mount table in chunks, one read call each: on kernels before 5.8 a
// mount or unmount between two chunks can make a read skip or repeat a line. So the file is
// read until two reads in a row agree, at most kMountTableReads times.
inline constexpr int kMountTableReads = 5;
util::Result<std::string> ReadTableFile(const std::string& path);

// What `read` gives twice in a row, read at most `maxReads` times; an error when no two reads
// in a row agreed, or the error of a failed read.
util::Result<std::string> ReadConsistently(const std::function<util::Result<std::string>()>& read,
                                           int maxReads, std::string_view what);

// `field` with every backslash followed by three octal digits replaced by that byte. Other
// backslashes are kept as they are.
std::string UnescapeMountField(std::string_view field);

}  // namespace vellomir::mount
