/*
 * Works out the name under which a path would appear in the mount table, and counts the entries at
 * such a name. Each round resolves the parent directory, puts the last name back on and looks for
 * the outcome in the table; a name that is not listed is then examined and, if it is a symbolic
 * link, followed into another round.
 */
#include "pkg/mount/mount_lookup.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/mount/mounter_internal.h"
#include "pkg/util/path.h"

namespace vellomir::mount {
namespace {

// The kernel's own limit on symbolic links followed in one look-up.
constexpr int kMaxLinks = 40;

// A relative path starts from the working directory, or from "/" when getcwd fails.
std::string Absolute(const std::string& path) {
  if (path.starts_with("/")) return util::CleanPath(path);
  char* cwd = ::getcwd(nullptr, 0);
  const std::string base = cwd != nullptr ? cwd : "/";
  ::free(cwd);
  return util::JoinPath({base, path});
}

std::string ResolvedDirectory(const std::string& dir) {
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return dir;
  std::string result(resolved);
  ::free(resolved);
  return result;
}

bool Listed(const std::vector<MountPoint>& table, const std::string& path) {
  return std::ranges::any_of(table, [&](const MountPoint& m) { return m.Path == path; });
}

}  // namespace

std::string MountTablePath(const std::string& path, const std::vector<MountPoint>& table) {
  std::string current = Absolute(path);
  for (int links = 0;; ++links) {
    if (current == "/") return current;
    const std::string parent = ResolvedDirectory(ParentDirectory(current));
    const std::string name = current.substr(current.rfind('/') + 1);
    const std::string candidate = parent == "/" ? "/" + name : parent + "/" + name;
    // The table must be asked before the lstat below, which on a listed path would reach the
    // mounted file system. The link limit ends a loop of links by returning the candidate reached
    // so far.
    if (Listed(table, candidate) || links == kMaxLinks) return candidate;
    // Not a mount point, so lstat stays on the parent's file system.
    struct stat status;
    if (::lstat(candidate.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return candidate;
    // One byte more than lstat reported: a result that fills the buffer may be cut short, so the
    // link is then not followed. A link reporting size 0 gets one byte and is not followed either.
    std::string target(static_cast<size_t>(status.st_size) + 1, '\0');
    const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return candidate;
    target.resize(static_cast<size_t>(n));
    // A relative target starts from the resolved parent, not from the path as the caller wrote it.
    current = target.starts_with("/") ? util::CleanPath(target) : util::JoinPath({parent, target});
  }
}

int CountMountsAt(const std::vector<MountPoint>& table, const std::string& listedPath) {
  return static_cast<int>(
      std::ranges::count_if(table, [&](const MountPoint& m) { return m.Path == listedPath; }));
}

}  // namespace vellomir::mount
