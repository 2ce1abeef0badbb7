/*
 * Turns the outcome of statx, statvfs and a mount test into one PathHealth, returning at the first
 * step that settles it. A failed call is sorted by errno: ENOENT means missing, then
 * BrokenMountMessage picks out broken mounts, and what remains depends on which call failed.
 * ListedInMountTable serves only the last step, when statx leaves the mount question open.
 */
#include "pkg/volstats/path_check.h"

#include <fcntl.h>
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
  // "/a/./b/" normalises to "/a/b/", keeping its last slash, which is then stripped; "/" itself
  // stays whole.
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return mounts.contains(normal);
}

}  // namespace

bool ListedInMountTable(const MountPointSet& mounts, const std::string& path) {
  if (Listed(mounts, path)) return true;
  // The table names the resolved path.
  char resolved[PATH_MAX];
  // The path as given was tried first, so a match there needs no file system access. A path that
  // cannot be resolved counts as not listed.
  return ::realpath(path.c_str(), resolved) != nullptr && Listed(mounts, resolved);
}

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
  // The test uses the unrounded value, so 9.96 s prints as "10.0 s".
  if (seconds < 10) return fmt::format("the file system has not answered for {:.1f} s", seconds);
  return fmt::format("the file system has not answered for {:.0f} s", seconds);
}

PathHealth CheckVolumePath(const std::string& path, const MountTableReader& mounts) {
  using State = PathHealth::State;
  struct statx st = {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE, &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return {State::kMissing, ""};
    if (auto broken = BrokenMountMessage("stat", err)) return {State::kAbnormal, *broken};
    return {State::kError, fmt::format("stat {}: {}", path, util::ErrnoText(err))};
  }
  struct statvfs fs;
  if (::statvfs(path.c_str(), &fs) != 0) {
    const int err = errno;
    // The path can vanish between the two calls.
    if (err == ENOENT) return {State::kMissing, ""};
    if (auto broken = BrokenMountMessage("statfs", err)) return {State::kAbnormal, *broken};
    // Unlike other statx errors, this is kAbnormal: the path itself has just answered.
    return {State::kAbnormal, fmt::format("statfs failed: {}", util::ErrnoText(err))};
  }
  // The mask tells whether the attribute is supported; without it, a clear bit would not prove the
  // path unmounted.
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    if ((st.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
      return {State::kAbnormal, kNotMountedMessage};
    return {State::kNormal, ""};
  }
  try {
    // An empty reader or a null table leaves the path kNormal.
    auto table = mounts ? mounts() : nullptr;
    if (table != nullptr && !ListedInMountTable(*table, path)) {
      return {State::kAbnormal, kNotMountedMessage};
    }
  } catch (const std::exception&) {  // no memory for the table: the mount test is skipped
  }
  return {State::kNormal, ""};
}

}  // namespace vellomir::volstats
