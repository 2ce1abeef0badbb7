#include "pkg/util/remove_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "pkg/util/posix.h"
#include "pkg/util/strings.h"

namespace vellomir::util {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether the directory entry `name` of `dirFd` is the root of a mount (another file system,
// or a bind mount of the same one).
bool IsMountRoot(int dirFd, const char* name, dev_t parentDev) {
  struct statx stx;
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) return false;
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return true;
  }
  return makedev(stx.stx_dev_major, stx.stx_dev_minor) != parentDev;
}

class Remover {
 public:
  RemoveTreeResult result;

  // Empties the directory open at `fd` (owned), path `path` for messages.
  void Empty(UniqueFd fd, const std::string& path, dev_t dev) {
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
      Fail(path, errno);
      return;
    }
    fd.Release();
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    if (errno != 0) Fail(path, errno);
    int dirFd = ::dirfd(dir);
    for (const std::string& name : names) RemoveEntry(dirFd, name, path + "/" + name, dev);
    ::closedir(dir);
  }

  // Removes `name` of `dirFd`: a file or link at once, a directory after its content.
  void RemoveEntry(int dirFd, const std::string& name, const std::string& path, dev_t dev) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Fail(path, errno);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (IsMountRoot(dirFd, name.c_str(), dev)) {
        Leave(path, "a mount point");
        return;
      }
      UniqueFd sub(::openat(dirFd, name.c_str(), kDirFlags));
      if (sub.get() < 0) {
        if (errno != ENOENT) Fail(path, errno);
        return;
      }
      Empty(std::move(sub), path, dev);
    }
    if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT) {
      // A directory that kept entries is already counted through them.
      if (!(S_ISDIR(st.st_mode) && (errno == ENOTEMPTY || errno == EEXIST))) Fail(path, errno);
    }
  }

 private:
  void Fail(const std::string& path, int err) { Leave(path, ErrnoText(err)); }
  void Leave(const std::string& path, const std::string& why) {
    ++result.remaining;
    if (result.firstError.empty()) result.firstError = path + ": " + why;
  }
};

}  // namespace

Result<RemoveTreeResult> RemoveTree(const std::string& base, const std::string& relative) {
  std::vector<std::string_view> parts;
  for (std::string_view part : Split(relative, '/')) {
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      return Failf("refusing to remove {} below {}: it holds \".\" or \"..\"", relative, base);
    }
    parts.push_back(part);
  }
  if (parts.empty()) return Failf("refusing to remove {} itself", base);

  UniqueFd dir(::open(base.c_str(), kDirFlags));
  if (dir.get() < 0) return Failf("open {}: {}", base, ErrnoText(errno));
  struct stat baseSt;
  if (::fstat(dir.get(), &baseSt) != 0) return Failf("stat {}: {}", base, ErrnoText(errno));

  RemoveTreeResult nothing;
  std::string path = base;
  // Walk down to the parent of the last component; a missing or linked step means "not there".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path += "/" + std::string(parts[i]);
    if (IsMountRoot(dir.get(), std::string(parts[i]).c_str(), baseSt.st_dev)) return nothing;
    UniqueFd next(::openat(dir.get(), std::string(parts[i]).c_str(), kDirFlags));
    if (next.get() < 0) return nothing;
    dir = std::move(next);
  }
  std::string last(parts.back());
  path += "/" + last;
  struct stat st;
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return nothing;
  }
  if (IsMountRoot(dir.get(), last.c_str(), baseSt.st_dev)) return nothing;

  Remover remover;
  remover.result.found = true;
  remover.RemoveEntry(dir.get(), last, path, baseSt.st_dev);
  return remover.result;
}

Result<void> RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  return Failf("remove {}: {}", path, ErrnoText(errno));
}

}  // namespace vellomir::util
