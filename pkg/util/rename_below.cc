/*
 * Renames a directory through descriptors rather than one long path. RenameBelow checks the text
 * of its arguments before it touches the disk, opens the base and then walks down, replacing the
 * open descriptor at each step. IsPlainDirectory vets each component against the base's device
 * number, and the rename itself is relative to the parent the walk ended in. A component that does
 * not qualify yields false; refused text and a failed open of the base or rename yield an error.
 */
#include "pkg/util/rename_below.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <vector>

#include "pkg/util/posix.h"
#include "pkg/util/quote.h"
#include "pkg/util/strings.h"

namespace vellomir::util {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether `name` in `dirFd` is a directory of the same mount as `dev` (not a link, not the
// root of another mount).
bool IsPlainDirectory(int dirFd, const std::string& name, dev_t dev) {
  struct statx stx;
  if (::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
    return false;
  }
  if (!S_ISDIR(stx.stx_mode)) return false;
  // The mask tells whether this attribute is reported at all. It catches a bind mount of the same
  // filesystem, whose device number equals `dev`; without it only the comparison below remains.
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return false;
  }
  return makedev(stx.stx_dev_major, stx.stx_dev_minor) == dev;
}

}  // namespace

Result<bool> RenameBelow(const std::string& base, const std::string& relative,
                         const std::string& newName) {
  // The system calls take c_str(), which ends at the first NUL, so the text after it would be
  // silently ignored.
  for (const std::string* text : {&base, &relative, &newName}) {
    if (text->find('\0') != std::string::npos) {
      return Failf("refusing to rename {} below {} to {}: a path holds a NUL byte", Quote(relative),
                   Quote(base), Quote(newName));
    }
  }
  if (newName.empty() || newName == "." || newName == ".." ||
      newName.find('/') != std::string::npos) {
    return Failf("refusing to rename to {}: not one path element", Quote(newName));
  }
  std::vector<std::string> parts;
  for (std::string_view part : Split(relative, '/')) {
    // A leading, doubled or trailing slash gives an empty field: "/teams/a" splits into "",
    // "teams" and "a", leaving two parts.
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      return Failf("refusing to rename {} below {}: it holds \".\" or \"..\"", Quote(relative),
                   Quote(base));
    }
    parts.emplace_back(part);
  }
  if (parts.empty()) return Failf("refusing to rename {} itself", Quote(base));

  UniqueFd dir(::open(base.c_str(), kDirFlags));
  if (!dir.valid()) return Failf("open {}: {}", base, ErrnoText(errno));
  struct stat baseSt;
  if (::fstat(dir.get(), &baseSt) != 0) return Failf("stat {}: {}", base, ErrnoText(errno));

  // Walk down to the parent; a missing, linked or mounted step means "not there".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!IsPlainDirectory(dir.get(), parts[i], baseSt.st_dev)) return false;
    // Opened relative to `dir`, which must therefore stay open until `next` exists. O_NOFOLLOW
    // also refuses a link that appears after the check.
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), kDirFlags));
    if (!next.valid()) return false;
    dir = std::move(next);
  }
  const std::string& last = parts.back();
  if (!IsPlainDirectory(dir.get(), last, baseSt.st_dev)) return false;
  int renamed = ::renameat2(dir.get(), last.c_str(), dir.get(), newName.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && errno == EINVAL) {
    // NFS, which EFS speaks, has no RENAME_NOREPLACE: look first, then rename.
    struct stat existing;
    if (::fstatat(dir.get(), newName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      // `renamed` stays non-zero, so the report below says the name is taken; any other fstatat
      // error reaches it the same way.
      errno = EEXIST;
    } else if (errno == ENOENT) {
      renamed = ::renameat(dir.get(), last.c_str(), dir.get(), newName.c_str());
    }
  }
  if (renamed != 0) {
    return Failf("rename {} to {}: {}", Quote(relative), Quote(newName), ErrnoText(errno));
  }
  return true;
}

}  // namespace vellomir::util
