#include "pkg/util/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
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
    return Failf("rename {}: {}", target_, ErrnoText(errno));
  }
  temp_.clear();
  SyncDirectory(DirectoryOf(target_));
  return {};
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view content,
                                 mode_t modeIfNew) {
  auto file = AtomicFile::Create(path, modeIfNew);
  if (!file) return Fail(file.error());
  if (auto written = file->Write(content); !written) return written;
  return file->Commit();
}

}  // namespace vellomir::util
