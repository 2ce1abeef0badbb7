#include "pkg/util/remove_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "pkg/util/posix.h"
#include "pkg/util/strings.h"

namespace vellomir::util {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// One read of directory entries: some hundreds of names at a time, never a whole directory.
constexpr size_t kBatchBytes = 32 * 1024;
// Entries that could not be removed are remembered so that later passes skip them; past this
// many the removal gives up rather than grow.
constexpr size_t kMaxLeftBehind = 10000;
// How far up an error message's path is looked up, from the entry it names.
constexpr int kMaxNamedLevels = 32;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool mountRoot = false;
};

std::optional<Identity> IdentityOf(int fd) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) != 0) return std::nullopt;
  if (!S_ISDIR(stx.stx_mode)) return std::nullopt;
  return Identity{
      .dev = makedev(stx.stx_dev_major, stx.stx_dev_minor),
      .ino = stx.stx_ino,
      .mountRoot = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                   (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT),
  };
}

enum class Opened { kOk, kGone, kOtherMount, kFailed };

struct OpenDir {
  UniqueFd fd;
  Identity id;
};

// Opens the directory `name` of `dirFd` on device `dev`. The checks are made on the opened
// descriptor, not on the name, so that swapping the entry for a link or a mount between a
// look and the open cannot lead anywhere else. `err` is set when it failed.
Opened OpenSubdirectory(int dirFd, const char* name, dev_t dev, OpenDir& out, int& err) {
  UniqueFd fd(::openat(dirFd, name, kDirFlags));
  if (!fd.valid()) {
    err = errno;
    // A link (ELOOP) or a file (ENOTDIR) where a directory was: nothing to enter.
    return err == ENOENT || err == ELOOP || err == ENOTDIR ? Opened::kGone : Opened::kFailed;
  }
  auto id = IdentityOf(fd.get());
  if (!id) {
    err = errno;
    return Opened::kFailed;
  }
  if (id->dev != dev || id->mountRoot) return Opened::kOtherMount;
  out = OpenDir{std::move(fd), *id};
  return Opened::kOk;
}

// Empties and removes one tree. The walk holds the descriptor of the directory it is in and
// climbs back through ".." once that directory is done; arriving at the tree's root is
// recognised by its identity, so the walk never climbs above the root even when the tree's
// owner moves directories around during the removal (they cannot move them out of it).
class TreeRemover {
 public:
  TreeRemover(const Context& ctx, std::string rootPath, Identity root)
      : ctx_(ctx), rootPath_(std::move(rootPath)), root_(root), batch_(kBatchBytes) {}

  // Empties the root open at `root`. False when it stopped early (the context ended, or it
  // gave up); the reason is then in Failure().
  bool Empty(int rootFd) {
    UniqueFd cur(::dup(rootFd));
    if (!cur.valid()) return Stop(fmt::format("could not start: dup: {}", ErrnoText(errno)));
    Identity here = root_;
    for (;;) {
      OpenDir child;
      bool leftHere = false;
      if (!Pass(cur.get(), child, leftHere)) return false;
      if (child.fd.valid()) {
        cur = std::move(child.fd);
        here = child.id;
        continue;
      }
      if (here.ino == root_.ino) return true;
      // Done with this directory: its parent's next pass removes it when it is empty, and
      // skips it when it kept entries.
      if (leftHere && !Remember(here.ino)) return false;
      UniqueFd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      auto id = parent.valid() ? IdentityOf(parent.get()) : std::nullopt;
      if (!id || id->dev != root_.dev) {
        return GiveUp(fmt::format("lost its way climbing out of {}", PathOf(cur.get(), "")));
      }
      cur = std::move(parent);
      here = *id;
    }
  }

  // Removes the emptied root, the entry `name` of `parentFd`, unless it was replaced meanwhile.
  // False when entries were made in it since it was emptied.
  Result<bool> RemoveRoot(int parentFd, const std::string& name) {
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_ino != root_.ino || st.st_dev != root_.dev) {
      return Failf("removing {}: it was replaced during the removal", rootPath_);
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno == ENOTEMPTY || errno == EEXIST) return false;
    return Failf("removing {}: {}", rootPath_, ErrnoText(errno));
  }

  int64_t left() const { return left_; }
  Error Failure() const {
    std::string left;
    if (left_ > 0) {
      left = fmt::format("{} {} could not be removed, the first {}", left_,
                         left_ == 1 ? "entry" : "entries", firstLeft_);
    }
    if (stopped_.empty()) return Error(fmt::format("removing {}: {}", rootPath_, left));
    return Error(
        fmt::format("removing {} {}{}", rootPath_, stopped_, left.empty() ? "" : "; " + left));
  }

 private:
  // Reads the directory `dirFd` from its start in batches and removes what it can. Returns
  // with `child` open when a subdirectory with content must be emptied first; otherwise the
  // directory holds nothing but entries left behind (`leftHere` when there are any). False
  // when the removal must stop.
  bool Pass(int dirFd, OpenDir& child, bool& leftHere) {
    bool progress = true;
    while (progress) {
      progress = false;
      leftHere = false;
      if (::lseek(dirFd, 0, SEEK_SET) != 0) {
        leftHere = true;
        return Leave(std::nullopt, PathOf(dirFd, ""), ErrnoText(errno));
      }
      for (;;) {
        if (ctx_.Done()) {
          return Stop(fmt::format(
              "stopped before it finished ({}); what is left is removed by the next attempt",
              ctx_.Err()));
        }
        const ssize_t n = ::getdents64(dirFd, batch_.data(), batch_.size());
        if (n == 0) break;
        if (n < 0) {
          leftHere = true;
          return Leave(std::nullopt, PathOf(dirFd, ""), ErrnoText(errno));
        }
        for (ssize_t at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const dirent64*>(batch_.data() + at);
          at += entry->d_reclen;
          const std::string_view name = entry->d_name;
          if (name == "." || name == "..") continue;
          if (leftBehind_.contains(entry->d_ino)) {
            leftHere = true;
            continue;
          }
          switch (RemoveEntry(dirFd, entry, child)) {
            case Outcome::kRemoved:
              progress = true;
              break;
            case Outcome::kDescend:
              return true;
            case Outcome::kLeft:
              leftHere = true;
              if (!stopped_.empty()) return false;
              break;
            case Outcome::kNothing:
              break;
          }
        }
      }
    }
    return true;
  }

  enum class Outcome { kRemoved, kDescend, kLeft, kNothing };

  Outcome RemoveEntry(int dirFd, const dirent64* entry, OpenDir& child) {
    const char* name = entry->d_name;
    bool isDir = entry->d_type == DT_DIR;
    if (!isDir) {
      if (::unlinkat(dirFd, name, 0) == 0) return Outcome::kRemoved;
      if (errno == ENOENT) return Outcome::kNothing;
      if (errno != EISDIR) return LeaveEntry(dirFd, entry, ErrnoText(errno));
      isDir = true;
    }
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0) return Outcome::kRemoved;
    if (errno == ENOENT) return Outcome::kNothing;
    if (errno == EBUSY) return LeaveEntry(dirFd, entry, "a mount point");
    if (errno != ENOTEMPTY && errno != EEXIST) return LeaveEntry(dirFd, entry, ErrnoText(errno));
    int err = 0;
    switch (OpenSubdirectory(dirFd, name, root_.dev, child, err)) {
      case Opened::kOk:
        return Outcome::kDescend;
      case Opened::kGone:
        return Outcome::kRemoved;  // changed under us: the next pass sees what is there now
      case Opened::kOtherMount:
        return LeaveEntry(dirFd, entry, "a mount point");
      case Opened::kFailed:
        break;
    }
    return LeaveEntry(dirFd, entry, ErrnoText(err));
  }

  Outcome LeaveEntry(int dirFd, const dirent64* entry, const std::string& why) {
    Leave(entry->d_ino, PathOf(dirFd, entry->d_name), why);
    return Outcome::kLeft;
  }

  // Counts an entry left behind and remembers it, so that later passes skip it.
  bool Leave(std::optional<ino_t> ino, const std::string& path, const std::string& why) {
    ++left_;
    if (firstLeft_.empty()) firstLeft_ = path + ": " + why;
    return !ino || Remember(*ino);
  }
  bool Remember(ino_t ino) {
    if (leftBehind_.size() >= kMaxLeftBehind) {
      return GiveUp(fmt::format("after {} entries could not be removed", leftBehind_.size()));
    }
    leftBehind_.insert(ino);
    return true;
  }
  bool GiveUp(std::string why) { return Stop("gave up " + why); }
  bool Stop(std::string why) {
    if (stopped_.empty()) stopped_ = std::move(why);
    return false;
  }

  // The path of the entry `name` of `dirFd` (of the directory itself when empty), for messages
  // only: found by climbing and looking each directory up in its parent, at most
  // kMaxNamedLevels up; "..." stands for what was not looked up.
  std::string PathOf(int dirFd, std::string_view name) const {
    std::vector<std::string> parts;
    if (!name.empty()) parts.emplace_back(name);
    UniqueFd cur(::dup(dirFd));
    std::string prefix = rootPath_ + "/...";
    std::vector<char> buf(kBatchBytes);
    for (int level = 0; level < kMaxNamedLevels && cur.valid(); ++level) {
      auto id = IdentityOf(cur.get());
      if (!id) break;
      if (id->ino == root_.ino && id->dev == root_.dev) {
        prefix = rootPath_;
        break;
      }
      UniqueFd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!parent.valid()) break;
      std::string found = NameIn(parent.get(), id->ino, buf);
      if (found.empty()) break;
      parts.push_back(std::move(found));
      cur = std::move(parent);
    }
    std::string path = prefix;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "/" + *it;
    return path;
  }

  static std::string NameIn(int dirFd, ino_t ino, std::vector<char>& buf) {
    if (::lseek(dirFd, 0, SEEK_SET) != 0) return "";
    for (ssize_t n; (n = ::getdents64(dirFd, buf.data(), buf.size())) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf.data() + at);
        at += entry->d_reclen;
        std::string_view name = entry->d_name;
        if (entry->d_ino == ino && name != "." && name != "..") return std::string(name);
      }
    }
    return "";
  }

  const Context& ctx_;
  const std::string rootPath_;
  const Identity root_;
  std::vector<char> batch_;
  std::unordered_set<ino_t> leftBehind_;
  int64_t left_ = 0;
  std::string firstLeft_;  // the first entry left behind and why
  std::string stopped_;    // why the removal stopped early
};

}  // namespace

Result<bool> RemoveTree(const std::string& base, const std::string& relative, const Context& ctx) {
  std::vector<std::string> parts;
  for (std::string_view part : Split(relative, '/')) {
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      return Failf("refusing to remove {} below {}: it holds \".\" or \"..\"", relative, base);
    }
    parts.emplace_back(part);
  }
  if (parts.empty()) return Failf("refusing to remove {} itself", base);

  UniqueFd dir(::open(base.c_str(), kDirFlags));
  if (!dir.valid()) return Failf("open {}: {}", base, ErrnoText(errno));
  auto baseId = IdentityOf(dir.get());
  if (!baseId) return Failf("stat {}: {}", base, ErrnoText(errno));

  // Walk down to the root of the tree; a missing, linked or mounted step means "not there".
  std::string path = base;
  OpenDir next;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) dir = std::move(next.fd);
    path += "/" + parts[i];
    int err = 0;
    switch (OpenSubdirectory(dir.get(), parts[i].c_str(), baseId->dev, next, err)) {
      case Opened::kOk:
        break;
      case Opened::kGone:
      case Opened::kOtherMount:
        return false;
      case Opened::kFailed:
        return Failf("open {}: {}", path, ErrnoText(err));
    }
  }

  TreeRemover remover(ctx, path, next.id);
  // Entries made while the tree was emptied keep its root from going: empty it again.
  for (;;) {
    if (!remover.Empty(next.fd.get()) || remover.left() > 0) return Fail(remover.Failure());
    auto removed = remover.RemoveRoot(dir.get(), parts.back());
    if (!removed) return Fail(removed.error());
    if (*removed) return true;
  }
}

Result<void> RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  return Failf("remove {}: {}", path, ErrnoText(errno));
}

}  // namespace vellomir::util
