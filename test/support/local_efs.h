#pragma once

// Real mounts in tests through the test mount helper (tools/local-efs/mount.efs, installed as
// /sbin/mount.efs): each LocalEfs is one private data directory of local file systems that
// `mount -t efs` bind-mounts from.
//
// Example:
//   if (auto why = LocalEfs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   LocalEfs efs;
//   efs.AddFileSystem("fs-1234");
//   ... mount -t efs fs-1234:/data TARGET ...
//   EXPECT_EQ(efs.Mounts().at(0).source, "fs-1234:/data");
//
// A test that fails halfway may leave mounts behind. The destructor unmounts them before it
// removes anything, and its removal never enters a mount point, so it cannot delete the data
// seen through a mount it failed to take down.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vellomir::test {

// Mount points as /proc/self/mountinfo lists them, with its octal escapes (\040 for a
// space, ...) decoded; a mount point stacked on another appears once per mount.
inline std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Fields: ID, parent ID, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string skip, escaped;
    if (!(fields >> skip >> skip >> skip >> skip >> escaped)) continue;
    auto octal = [](char c, char max) { return c >= '0' && c <= max; };
    std::string point;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size() && octal(escaped[i + 1], '3') &&
          octal(escaped[i + 2], '7') && octal(escaped[i + 3], '7')) {
        point += static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                   (escaped[i + 3] - '0'));
        i += 3;
      } else {
        point += escaped[i];
      }
    }
    points.push_back(std::move(point));
  }
  return points;
}

// Whether `path` is `dir` itself or lies below it (both absolute, without trailing "/").
inline bool AtOrBelow(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() &&
                         (dir == "/" || path[dir.size()] == '/'));
}

// Removes the tree at `path` (the top directory included) without ever entering another
// mount: a mount point, or a directory on another device, is left in place with its content
// and keeps its parents too. Symbolic links are removed, never followed. Returns whether
// everything went.
inline bool RemoveTreeSparingMounts(const std::string& path) {
  std::vector<std::string> points = MountPoints();
  std::set<std::string> mounted(points.begin(), points.end());
  struct stat top;
  if (::lstat(path.c_str(), &top) != 0) return errno == ENOENT;
  if (!S_ISDIR(top.st_mode)) return ::unlink(path.c_str()) == 0;

  // Depth-first by hand, each level opened relative to its parent with O_NOFOLLOW, so no
  // component can be swapped for a link on the way down.
  auto remove_below = [&](auto& self, int dir_fd, const std::string& dir_path) -> bool {
    int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) return false;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      ::close(listing_fd);
      return false;
    }
    bool all_gone = true;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
      std::string child = dir_path + "/" + name;
      struct stat st;
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        all_gone = false;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        all_gone = ::unlinkat(dir_fd, name.c_str(), 0) == 0 && all_gone;
        continue;
      }
      // A bind mount of the same file system keeps the device number, so the mount table is
      // the check that counts; the device number also catches mounts made since it was read.
      if (mounted.contains(child) || st.st_dev != top.st_dev) {
        all_gone = false;
        continue;
      }
      int child_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (child_fd < 0) {
        all_gone = false;
        continue;
      }
      bool emptied = self(self, child_fd, child);
      ::close(child_fd);
      all_gone = emptied && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 && all_gone;
    }
    return all_gone;
  };

  if (mounted.contains(path)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return false;
  bool emptied = remove_below(remove_below, fd, path);
  ::close(fd);
  return emptied && ::rmdir(path.c_str()) == 0;
}

// A private data directory for the test mount helper, exported through
// VELLOMIR_LOCAL_EFS_DIR for the test's lifetime (children such as mount(8) inherit it).
// One at a time per process: the variable is process-wide.
class LocalEfs {
 public:
  static constexpr const char* kEnvVar = "VELLOMIR_LOCAL_EFS_DIR";
  static constexpr const char* kInstalledHelper = "/sbin/mount.efs";

  LocalEfs() {
    std::string tmpl = "/tmp/vellomir-local-efs-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();  // no test can go on without it
    dir_ = tmpl;
    if (const char* previous = std::getenv(kEnvVar)) previous_env_ = previous;
    ::setenv(kEnvVar, dir_.c_str(), 1);
  }

  ~LocalEfs() {
    std::vector<std::string> roots = watched_;
    roots.push_back(dir_);
    UnmountBelow(roots);
    if (previous_env_) {
      ::setenv(kEnvVar, previous_env_->c_str(), 1);
    } else {
      ::unsetenv(kEnvVar);
    }
    RemoveTreeSparingMounts(dir_);
  }

  LocalEfs(const LocalEfs&) = delete;
  LocalEfs& operator=(const LocalEfs&) = delete;

  // Why mounting cannot be tested here, or "" when it can.
  static std::string Unavailable() {
    if (::geteuid() != 0) {
      return "mounting needs root; run the tests as root (CI and scripts/test.sh do)";
    }
    std::optional<std::string> installed = ReadWhole(kInstalledHelper);
    const std::string install_hint =
        "; install the test mount helper with: tools/local-efs/install.sh install";
    if (!installed) return std::string(kInstalledHelper) + " is missing" + install_hint;
    if (std::optional<std::string> ours = ReadWhole(SourceHelperPath())) {
      if (*installed != *ours) {
        return std::string(kInstalledHelper) + " is not this checkout's test mount helper" +
               install_hint;
      }
    } else if (installed->find("\n# vellomir-local-efs: ") == std::string::npos) {
      return std::string(kInstalledHelper) + " is not the test mount helper" + install_hint;
    }
    return "";
  }

  const std::string& dir() const { return dir_; }
  std::string FileSystemRoot(const std::string& fsId) const { return dir_ + "/fs/" + fsId; }

  // Creates the (empty) file system `fsId`.
  void AddFileSystem(const std::string& fsId) const {
    ::mkdir((dir_ + "/fs").c_str(), 0755);
    ::mkdir(FileSystemRoot(fsId).c_str(), 0755);
  }

  // One mount attempt as the helper logged it: the arguments mount(8) gave it.
  struct MountRecord {
    std::string source, target, options;
  };

  // Every mount attempt so far, in order.
  std::vector<MountRecord> Mounts() const {
    std::vector<MountRecord> records;
    std::ifstream in(dir_ + "/mounts.log");
    std::string line;
    while (std::getline(in, line)) {
      MountRecord record;
      size_t first = line.find('\t');
      size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
      record.source = line.substr(0, first);
      if (first != std::string::npos) record.target = line.substr(first + 1, second - first - 1);
      if (second != std::string::npos) record.options = line.substr(second + 1);
      records.push_back(std::move(record));
    }
    return records;
  }

  // While held, mounts wait (the helper polls for the file); Release lets them go on.
  void Hold() const { std::ofstream(dir_ + "/hold").flush(); }
  void Release() const { ::unlink((dir_ + "/hold").c_str()); }
  // Every mount from now on takes `seconds` before it mounts, as a slow helper does; 0: none.
  void SetDelay(double seconds) const {
    if (seconds <= 0) {
      ::unlink((dir_ + "/delay").c_str());
      return;
    }
    std::ofstream(dir_ + "/delay") << seconds;
  }
  // While held, the helper waits after it has mounted, as one that hangs late would.
  void HoldAfterMount() const { std::ofstream(dir_ + "/hold-after-mount").flush(); }
  void ReleaseAfterMount() const { ::unlink((dir_ + "/hold-after-mount").c_str()); }
  // While set, the helper mounts and then fails, as one whose tunnel failed late would.
  void FailAfterMount(bool fail) const {
    if (fail) {
      std::ofstream(dir_ + "/fail-after-mount").flush();
    } else {
      ::unlink((dir_ + "/fail-after-mount").c_str());
    }
  }

  // Also unmount whatever is mounted at or below `dir` when this LocalEfs goes, for tests
  // that mount outside dir(). The directory itself is left alone.
  void WatchForMounts(std::string dir) {
    // The mount table lists resolved paths.
    if (char* resolved = ::realpath(dir.c_str(), nullptr)) {
      dir = resolved;
      std::free(resolved);
    }
    watched_.push_back(std::move(dir));
  }

 private:
  static std::optional<std::string> ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The helper in the checkout this header belongs to: compiling with the repository root
  // on the include path makes __FILE__ ".../test/support/local_efs.h".
  static std::string SourceHelperPath() {
    std::string_view self = __FILE__;
    constexpr std::string_view kSuffix = "test/support/local_efs.h";
    if (!self.ends_with(kSuffix)) return "";
    self.remove_suffix(kSuffix.size());
    return std::string(self) + "tools/local-efs/mount.efs";
  }

  // Unmounts every mount at or below one of `roots`, deepest first, until none is left;
  // a busy one is detached so that it goes once its last user does.
  static void UnmountBelow(const std::vector<std::string>& roots) {
    for (int round = 0; round < 100; ++round) {
      std::vector<std::string> found;
      for (const std::string& point : MountPoints()) {
        for (const std::string& root : roots) {
          if (AtOrBelow(point, root)) {
            found.push_back(point);
            break;
          }
        }
      }
      if (found.empty()) return;
      std::ranges::sort(found, [](const std::string& a, const std::string& b) {
        return std::ranges::count(a, '/') > std::ranges::count(b, '/');
      });
      for (const std::string& point : found) {
        if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
      }
    }
  }

  std::string dir_;
  std::optional<std::string> previous_env_;
  std::vector<std::string> watched_;
};

}  // namespace vellomir::test
