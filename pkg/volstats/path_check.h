// One health check of a published volume path, and the words the volume condition uses.
//
// A check asks the kernel for the path's status (statx, which also says whether the path is the
// root of a mount) and for its file system's figures (statfs, which a network file system
// always sends to the server, where stat may be answered from cached attributes). Only where
// the kernel cannot say whether the path is a mount root does it read the mount table. It
// blocks for as long as the file system does; callers run it off their own thread
// (volstats::VolumeHealth).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace vellomir::volstats {

// What is known about a volume path.
struct PathHealth {
  enum class State {
    kNormal,    // answers, and is mounted
    kAbnormal,  // `message` says what failed; NodeGetVolumeStats still answers
    kMissing,   // the path does not exist
    kError,     // the path cannot be checked for another reason; `message` is the error
  };
  State state = State::kNormal;
  std::string message;

  bool operator==(const PathHealth&) const = default;
};

// The mount points of the kernel's mount table, as the table names them.
using MountPointSet = std::unordered_set<std::string>;
// Reads the mount table when a check needs it; nullptr when it is not known (nothing is then
// judged "not mounted").
using MountTableReader = std::function<std::shared_ptr<const MountPointSet>()>;

// statx, then statfs of `path`; then whether it is a mount point: by the kernel's word, or where
// the kernel cannot say, by `mounts` (the path as given, or with its links resolved). Never
// throws.
PathHealth CheckVolumePath(const std::string& path, const MountTableReader& mounts);

// Whether the table lists `path` as a mount point: as given (normalised), or with its symbolic
// links resolved. For kernels that do not tell a mount root by a path's status.
bool ListedInMountTable(const MountPointSet& mounts, const std::string& path);

// The condition's words for a failed call that shows a broken mount (`op` is "stat" or
// "statfs"): ENOTCONN, ESTALE and EIO. Nothing for other errors, which are not about the mount.
std::optional<std::string> BrokenMountMessage(const char* op, int err);

// "the file system has not answered for 12 s" (one decimal below ten seconds).
std::string NotAnsweredMessage(std::chrono::steady_clock::duration waited);

inline constexpr char kNotMountedMessage[] = "not mounted: nothing is mounted at the volume path";

}  // namespace vellomir::volstats
