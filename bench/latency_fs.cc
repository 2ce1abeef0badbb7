// A read-only pass-through FUSE file system that waits a fixed time in every metadata call
// (lookup and getattr, readlink, opendir, readdir), the way a network file system pays a
// round trip for each. Attributes and names are never cached by the kernel, so every stat of
// a program reaches this daemon; many calls wait at once, on up to max_threads threads.
//
//   latency_fs -o source=/some/dir,latency_us=1000 /mnt/point [-f] [other FUSE options]
//
// Unmount with `fusermount3 -u /mnt/point`.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace {

struct Settings {
  char* source = nullptr;
  unsigned latency_us = 1000;
};
Settings settings;
std::string source_dir;  // absolute: the daemon leaves its working directory when it detaches

std::string Backing(const char* path) { return source_dir + path; }  // FUSE paths start with "/"

void PayRoundTrip() { std::this_thread::sleep_for(std::chrono::microseconds(settings.latency_us)); }

void* Init(fuse_conn_info* conn, fuse_config* config) {
  config->use_ino = 1;  // the backing inode numbers, so hard links stay recognisable
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  // Plain readdir: names only, each entry's attributes fetched by its own lookup.
  conn->want &= ~FUSE_CAP_READDIRPLUS;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  PayRoundTrip();
  return ::lstat(Backing(path).c_str(), st) == 0 ? 0 : -errno;
}

int ReadLink(const char* path, char* target, size_t size) {
  PayRoundTrip();
  const ssize_t n = ::readlink(Backing(path).c_str(), target, size - 1);
  if (n < 0) return -errno;
  target[n] = '\0';
  return 0;
}

int OpenDir(const char* path, fuse_file_info* file) {
  PayRoundTrip();
  DIR* dir = ::opendir(Backing(path).c_str());
  if (dir == nullptr) return -errno;
  file->fh = reinterpret_cast<uintptr_t>(dir);
  return 0;
}

int ReadDir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* file,
            fuse_readdir_flags) {
  PayRoundTrip();
  DIR* dir = reinterpret_cast<DIR*>(file->fh);
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st = {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, 0, fuse_fill_dir_flags{}) != 0) break;
  }
  return 0;
}

int ReleaseDir(const char*, fuse_file_info* file) {
  ::closedir(reinterpret_cast<DIR*>(file->fh));
  return 0;
}

// File contents are not metadata: read without delay.
int Open(const char* path, fuse_file_info* file) {
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  const int fd = ::open(Backing(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  const ssize_t n = ::pread(static_cast<int>(file->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Release(const char*, fuse_file_info* file) {
  ::close(static_cast<int>(file->fh));
  return 0;
}

int StatFs(const char* path, struct statvfs* st) {
  return ::statvfs(Backing(path).c_str(), st) == 0 ? 0 : -errno;
}

const fuse_opt kOptions[] = {
    {"source=%s", offsetof(Settings, source), 0},
    {"latency_us=%u", offsetof(Settings, latency_us), 0},
    FUSE_OPT_END,
};

}  // namespace

int main(int argc, char* argv[]) {
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  if (fuse_opt_parse(&args, &settings, kOptions, nullptr) != 0) return 1;
  char* source = settings.source == nullptr ? nullptr : ::realpath(settings.source, nullptr);
  if (source == nullptr) {
    std::fprintf(stderr, "usage: %s -o source=DIR[,latency_us=N] MOUNTPOINT [FUSE options]\n",
                 argv[0]);
    return 1;
  }
  source_dir = source;
  ::free(source);
  ::free(settings.source);
  if (source_dir == "/") source_dir.clear();  // "/" + "/path" would double the slash

  // Read-only, and enough threads that many waiting calls overlap; later options win.
  fuse_opt_insert_arg(
      &args, 1, "-oro,fsname=latency_fs,subtype=latency_fs,max_threads=64,max_idle_threads=64");

  fuse_operations operations = {};
  operations.getattr = GetAttr;
  operations.readlink = ReadLink;
  operations.open = Open;
  operations.read = Read;
  operations.statfs = StatFs;
  operations.release = Release;
  operations.opendir = OpenDir;
  operations.readdir = ReadDir;
  operations.releasedir = ReleaseDir;
  operations.init = Init;
  const int status = fuse_main(args.argc, args.argv, &operations, nullptr);
  fuse_opt_free_args(&args);
  return status;
}
