#include "pkg/util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <random>
#include <string_view>
#include <utility>

namespace vellomir::util {
namespace {

// The file that writing to `path` reaches: the target of a symbolic link that resolves,
// otherwise `path` itself.
std::string ResolveTarget(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;  // dangling: replacing the link itself is all we can do
  std::string resolved = real;
  ::free(real);
  return resolved;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name no other writer uses: a hidden file beside the target, so the rename stays within
// one file system.
std::string TempNameFor(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random(std::random_device{}());
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return fmt::format("{}.{}.tmp-{}-{}-{:08x}", dir, base, ::getpid(), counter++,
                     static_cast<unsigned>(random()));
}

// Whether `name` is one TempNameFor made: ".BASE.tmp-PID-COUNTER-XXXXXXXX".
bool IsTempName(std::string_view name) {
  const size_t at = name.rfind(".tmp-");
  if (!name.starts_with('.') || at == std::string_view::npos || at < 2) return false;
  std::string_view rest = name.substr(at + 5);
  for (int field = 0; field < 2; ++field) {
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) return false;
    for (char c : rest.substr(0, dash)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    rest.remove_prefix(dash + 1);
  }
  if (rest.size() != 8) return false;
  for (char c : rest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Copies the content of `from` over the content of `to`, in place. Readers of `to` may see a
// partial file meanwhile: only for files that cannot be replaced.
Result<void> RewriteInPlace(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Failf("open {}: {}", from, ErrnoText(errno));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!out.valid()) return Failf("rewrite {}: {}", to, ErrnoText(errno));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("read {}: {}", from, ErrnoText(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Failf("rewrite {}: {}", to, ErrnoText(errno));
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return Failf("sync {}: {}", to, ErrnoText(errno));
  return {};
}

// Makes the directory entry of a finished rename durable too. Best effort: some file systems
// refuse fsync on a directory, and the content itself is already on disk.
void SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t modeIfNew) {
  std::string target = ResolveTarget(path);
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0;

  // The kernel applies the creation mask to `modeIfNew`; O_EXCL keeps us off anyone's file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = TempNameFor(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modeIfNew);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
    AtomicFile file(std::move(target), std::move(temp), fd);
    if (replacing) {
      // Owner first: changing it may clear set-user-ID bits that the mode then restores.
      // Not being allowed to give the file away is no reason to fail.
      (void)::fchown(fd, old.st_uid, old.st_gid);
      if (::fchmod(fd, old.st_mode & 07777) != 0) {
        return Failf("chmod {}: {}", path, ErrnoText(errno));
      }
    }
    return file;
  }
  return Failf("open {}: no unused temporary name", path);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::move(other.fd_)) {}

AtomicFile::~AtomicFile() {
  fd_.Close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> AtomicFile::Write(std::string_view content) {
  if (!fd_.valid()) return Failf("write {}: file already closed", target_);
  while (!content.empty()) {
    const ssize_t n = ::write(fd_.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("write {}: {}", target_, ErrnoText(errno));
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> AtomicFile::Commit() {
  if (!fd_.valid()) return Failf("write {}: file already closed", target_);
  // Without the flush a crash soon after the rename could leave an empty file in its place.
  if (::fsync(fd_.get()) != 0) return Failf("sync {}: {}", target_, ErrnoText(errno));
  const int fd = fd_.Release();
  if (::close(fd) != 0) return Failf("close {}: {}", target_, ErrnoText(errno));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    if (err != EBUSY && err != EXDEV) return Failf("rename {}: {}", target_, ErrnoText(err));
    // The target is a mount point of its own: rewriting it is the only way to change it.
    if (auto rewritten = RewriteInPlace(temp_, target_); !rewritten) return rewritten;
    ::unlink(temp_.c_str());
    temp_.clear();
    return {};
  }
  temp_.clear();
  SyncDirectory(DirectoryOf(target_));
  return {};
}

int RemoveStrayTempFiles(const std::string& dir, std::chrono::seconds minAge) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return 0;
  const auto cutoff = std::chrono::system_clock::now() - minAge;
  int removed = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (!IsTempName(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > cutoff) continue;
    if (::unlinkat(::dirfd(stream), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(stream);
  return removed;
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view content,
                                 mode_t modeIfNew) {
  auto file = AtomicFile::Create(path, modeIfNew);
  if (!file) return Fail(file.error());
  if (auto written = file->Write(content); !written) return written;
  return file->Commit();
}

}  // namespace vellomir::util
