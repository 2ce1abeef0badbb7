// A read-only pass-through FUSE file system that waits a fixed time in every metadata call
// (lookup and getattr, readlink, opendir, readdir), the way a network file system pays a
// round trip for each. Attributes and names are never cached by the kernel, so every stat of
// a program reaches this daemon; many calls wait at once, on up to max_threads threads.
//
//   latency_fs -o source=/some/dir,latency_us=1000 /mnt/point [-f] [other FUSE options]
//
// Synthetic mode serves made-up entries instead of a directory, so a tree of millions costs no
// disk and no time to build:
//
//   latency_fs -o files=N,linked_pairs=M,latency_us=0 /mnt/point
//
// serves /files holding N files of 4096 bytes each (f0, f1, ...), and /links holding M pairs
// of names for M files of 4096 bytes, each with two links (a0 and b0 are one file, ...). A
// walk that counts each file once finds 4096 * (N + M) bytes of files; the directories add
// what they report (4096 bytes each). Names are listed in pages of the kernel's size, so the
// daemon never holds a whole directory either.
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
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Settings {
  char* source = nullptr;
  unsigned latency_us = 1000;
  unsigned files = 0;
  unsigned linked_pairs = 0;
};
Settings settings;
std::string source_dir;  // absolute: the daemon leaves its working directory when it detaches

std::string Backing(const char* path) { return source_dir + path; }  // FUSE paths start with "/"

void PayRoundTrip() {
  if (settings.latency_us > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(settings.latency_us));
  }
}

// ---- Synthetic mode

bool synthetic = false;  // set once, before the file system starts
bool Synthetic() { return synthetic; }

constexpr blksize_t kBlock = 4096;
// Inode numbers: 1 the root, 2 and 3 the two directories, then the files, then the linked ones.
constexpr ino_t kFirstFile = 16;

void DirectoryStat(ino_t ino, struct stat* st) {
  st->st_ino = ino;
  st->st_mode = S_IFDIR | 0555;
  st->st_nlink = 2;
  st->st_size = kBlock;
  st->st_blocks = kBlock / 512;
  st->st_blksize = kBlock;
}

void FileStat(ino_t ino, nlink_t links, struct stat* st) {
  st->st_ino = ino;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = links;
  st->st_size = kBlock;
  st->st_blocks = kBlock / 512;
  st->st_blksize = kBlock;
}

// The number after `prefix` in `name`, when it is one below `limit`.
bool Index(std::string_view name, std::string_view prefix, unsigned limit, unsigned* index) {
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 10)
    return false;
  uint64_t n = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n >= limit) return false;
  *index = static_cast<unsigned>(n);
  return true;
}

int SyntheticGetAttr(std::string_view path, struct stat* st) {
  *st = {};
  unsigned i = 0;
  if (path == "/") {
    DirectoryStat(1, st);
  } else if (path == "/files") {
    DirectoryStat(2, st);
  } else if (path == "/links") {
    DirectoryStat(3, st);
  } else if (path.starts_with("/files/") && Index(path.substr(7), "f", settings.files, &i)) {
    FileStat(kFirstFile + i, 1, st);
  } else if (path.starts_with("/links/") &&
             (Index(path.substr(7), "a", settings.linked_pairs, &i) ||
              Index(path.substr(7), "b", settings.linked_pairs, &i))) {
    FileStat(kFirstFile + settings.files + i, 2, st);
  } else {
    return -ENOENT;
  }
  return 0;
}

// Lists a synthetic directory from `offset` on: entry k has the offset k + 1 of the next.
int SyntheticReadDir(std::string_view path, void* buffer, fuse_fill_dir_t fill, off_t offset) {
  std::vector<std::string> fixed = {".", ".."};
  uint64_t count = 0;  // names after the fixed ones
  if (path == "/") {
    if (settings.files > 0) fixed.push_back("files");
    if (settings.linked_pairs > 0) fixed.push_back("links");
  } else if (path == "/files") {
    count = settings.files;
  } else if (path == "/links") {
    count = 2ULL * settings.linked_pairs;
  } else {
    return -ENOTDIR;
  }
  const uint64_t total = fixed.size() + count;
  for (uint64_t k = static_cast<uint64_t>(offset); k < total; ++k) {
    std::string name;
    if (k < fixed.size()) {
      name = fixed[k];
    } else if (path == "/files") {
      name = "f" + std::to_string(k - fixed.size());
    } else {
      const uint64_t n = k - fixed.size();
      name = (n % 2 == 0 ? "a" : "b") + std::to_string(n / 2);
    }
    if (fill(buffer, name.c_str(), nullptr, static_cast<off_t>(k + 1), fuse_fill_dir_flags{}) != 0)
      break;
  }
  return 0;
}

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
  if (Synthetic()) return SyntheticGetAttr(path, st);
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
  if (Synthetic()) {
    struct stat st;
    if (const int rc = SyntheticGetAttr(path, &st); rc != 0) return rc;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  }
  DIR* dir = ::opendir(Backing(path).c_str());
  if (dir == nullptr) return -errno;
  file->fh = reinterpret_cast<uintptr_t>(dir);
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
            fuse_file_info* file, fuse_readdir_flags) {
  PayRoundTrip();
  if (Synthetic()) return SyntheticReadDir(path, buffer, fill, offset);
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
  if (Synthetic()) return 0;
  ::closedir(reinterpret_cast<DIR*>(file->fh));
  return 0;
}

// File contents are not metadata: read without delay.
int Open(const char* path, fuse_file_info* file) {
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  if (Synthetic()) return -EACCES;  // names and sizes only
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
  if (Synthetic()) {
    *st = {};
    st->f_bsize = st->f_frsize = kBlock;
    st->f_blocks = 2ULL + settings.files + settings.linked_pairs;
    st->f_namemax = 255;
    return 0;
  }
  return ::statvfs(Backing(path).c_str(), st) == 0 ? 0 : -errno;
}

const fuse_opt kOptions[] = {
    {"source=%s", offsetof(Settings, source), 0},
    {"latency_us=%u", offsetof(Settings, latency_us), 0},
    {"files=%u", offsetof(Settings, files), 0},
    {"linked_pairs=%u", offsetof(Settings, linked_pairs), 0},
    FUSE_OPT_END,
};

}  // namespace

int main(int argc, char* argv[]) {
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  if (fuse_opt_parse(&args, &settings, kOptions, nullptr) != 0) return 1;
  synthetic = settings.files > 0 || settings.linked_pairs > 0;
  char* source = settings.source == nullptr ? nullptr : ::realpath(settings.source, nullptr);
  if ((source == nullptr) == !synthetic) {
    std::fprintf(stderr,
                 "usage: %s -o source=DIR[,latency_us=N] MOUNTPOINT [FUSE options]\n"
                 "       %s -o files=N,linked_pairs=M[,latency_us=N] MOUNTPOINT [FUSE options]\n",
                 argv[0], argv[0]);
    return 1;
  }
  if (source != nullptr) {
    source_dir = source;
    ::free(source);
    ::free(settings.source);
    if (source_dir == "/") source_dir.clear();  // "/" + "/path" would double the slash
  }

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
