#include "pkg/volstats/path_check.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "pkg/util/posix.h"

namespace vellomir::volstats {
namespace {

bool Listed(const MountPointSet& mounts, const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return mounts.contains(normal);
}

// Whether `path` is a mount point by the table: as given first, then with its links resolved
// (the table names the resolved path).
bool IsListedMountPoint(const MountPointSet& mounts, const std::string& path) {
  if (Listed(mounts, path)) return true;
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr && Listed(mounts, resolved);
}

}  // namespace

std::optional<std::string> BrokenMountMessage(const char* op, int err) {
  switch (err) {
    case ENOTCONN:
      return fmt::format(
          "transport endpoint not connected: the mount lost its connection to the file system "
          "({} failed)",
          op);
    case ESTALE:
      return fmt::format(
          "stale file handle: the mounted directory no longer exists on the file system ({} "
          "failed)",
          op);
    case EIO:
      return fmt::format("I/O error: the file system failed to answer ({} failed)", op);
    default:
      return std::nullopt;
  }
}

std::string NotAnsweredMessage(std::chrono::steady_clock::duration waited) {
  const double seconds = std::chrono::duration<double>(waited).count();
  if (seconds < 10) return fmt::format("the file system has not answered for {:.1f} s", seconds);
  return fmt::format("the file system has not answered for {:.0f} s", seconds);
}

PathHealth CheckVolumePath(const std::string& path, const MountPointSet* mounts) {
  using State = PathHealth::State;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return {State::kMissing, ""};
    if (auto broken = BrokenMountMessage("stat", err)) return {State::kAbnormal, *broken};
    return {State::kError, fmt::format("stat {}: {}", path, util::ErrnoText(err))};
  }
  struct statvfs fs;
  if (::statvfs(path.c_str(), &fs) != 0) {
    const int err = errno;
    if (err == ENOENT) return {State::kMissing, ""};
    if (auto broken = BrokenMountMessage("statfs", err)) return {State::kAbnormal, *broken};
    return {State::kAbnormal, fmt::format("statfs failed: {}", util::ErrnoText(err))};
  }
  try {
    if (mounts != nullptr && !IsListedMountPoint(*mounts, path)) {
      return {State::kAbnormal, kNotMountedMessage};
    }
  } catch (const std::exception&) {  // no memory for a path: the mount test is skipped
  }
  return {State::kNormal, ""};
}

}  // namespace vellomir::volstats
