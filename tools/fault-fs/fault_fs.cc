// vellomir-fault-fs: a read-write pass-through FUSE file system that a test can break the way a
// network file system breaks.
//
//   vellomir-fault-fs -o source=/some/dir /mnt/point -f [other FUSE options]
//
// - SIGKILL to the daemon: the server is dead. Its mount stays in the mount table, and every
//   call on it fails with ENOTCONN ("Transport endpoint is not connected"), as after a tunnel
//   or NFS client failure.
// - SIGUSR1: the server hangs. Every call that reaches the daemon from then on waits (and
//   holds its caller) until SIGUSR2 releases them all; the daemon keeps reading requests, so
//   the callers wait as they would on a server that stopped answering.
// - SIGUSR2: the server answers again.
// With -o ack_fd=FD the daemon writes one byte to FD once either signal took effect.
//
// Nothing is cached by the kernel (attributes, names, pages), so every stat of a program
// reaches the daemon and meets the fault at once; with -o attr_cache_s=N the kernel keeps
// attributes and names for N seconds, as an NFS client or a FUSE file system with an
// attr_timeout does, so a stat may then be answered without the server while statfs never is.
// Unmount with `fusermount3 -u` or umount(8).
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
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
  unsigned attr_cache_s = 0;
  int ack_fd = -1;
};
Settings settings;
std::string source_dir;  // absolute: the daemon may leave its working directory

std::atomic<bool> hung{false};

// One byte on the descriptor named by ack_fd once a signal took effect, so the test that sent
// it knows that every call from now on meets the new state.
void Acknowledge() {
  if (settings.ack_fd < 0) return;
  const int saved = errno;
  [[maybe_unused]] const ssize_t written = ::write(settings.ack_fd, "!", 1);
  errno = saved;
}

void Hang(int) {
  hung.store(true);
  Acknowledge();
}
void Answer(int) {
  hung.store(false);
  Acknowledge();
}

// Every operation passes here first: while the server hangs, its callers wait. A poll, because
// a signal handler cannot wake a condition variable; the delay it adds after a release is
// nothing next to what a test waits for.
void Gate() {
  while (hung.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string Backing(const char* path) { return source_dir + path; }  // FUSE paths start with "/"

int Result(int rc) { return rc == 0 ? 0 : -errno; }

void* Init(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 1;
  config->attr_timeout = settings.attr_cache_s;
  config->entry_timeout = settings.attr_cache_s;
  config->negative_timeout = 0;
  config->direct_io = 1;  // no page cache: reads and writes reach the daemon too
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  Gate();
  return Result(::lstat(Backing(path).c_str(), st));
}

int Access(const char* path, int mask) {
  Gate();
  return Result(::access(Backing(path).c_str(), mask));
}

int ReadLink(const char* path, char* target, size_t size) {
  Gate();
  const ssize_t n = ::readlink(Backing(path).c_str(), target, size - 1);
  if (n < 0) return -errno;
  target[n] = '\0';
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  Gate();
  DIR* dir = ::opendir(Backing(path).c_str());
  if (dir == nullptr) return -errno;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st = {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, 0, fuse_fill_dir_flags{}) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int MkDir(const char* path, mode_t mode) {
  Gate();
  return Result(::mkdir(Backing(path).c_str(), mode));
}

int Unlink(const char* path) {
  Gate();
  return Result(::unlink(Backing(path).c_str()));
}

int RmDir(const char* path) {
  Gate();
  return Result(::rmdir(Backing(path).c_str()));
}

int Rename(const char* from, const char* to, unsigned int flags) {
  Gate();
  if (flags != 0) return -EINVAL;
  return Result(::rename(Backing(from).c_str(), Backing(to).c_str()));
}

int ChMod(const char* path, mode_t mode, fuse_file_info*) {
  Gate();
  return Result(::chmod(Backing(path).c_str(), mode));
}

int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  Gate();
  return Result(::lchown(Backing(path).c_str(), uid, gid));
}

int Truncate(const char* path, off_t size, fuse_file_info*) {
  Gate();
  return Result(::truncate(Backing(path).c_str(), size));
}

int UTimens(const char* path, const struct timespec times[2], fuse_file_info*) {
  Gate();
  return Result(::utimensat(AT_FDCWD, Backing(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int Create(const char* path, mode_t mode, fuse_file_info* file) {
  Gate();
  const int fd = ::open(Backing(path).c_str(), file->flags | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Open(const char* path, fuse_file_info* file) {
  Gate();
  const int fd = ::open(Backing(path).c_str(), file->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  Gate();
  const ssize_t n = ::pread(static_cast<int>(file->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  Gate();
  const ssize_t n = ::pwrite(static_cast<int>(file->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Release(const char*, fuse_file_info* file) {
  ::close(static_cast<int>(file->fh));
  return 0;
}

int StatFs(const char* path, struct statvfs* st) {
  Gate();
  return Result(::statvfs(Backing(path).c_str(), st));
}

const fuse_opt kOptions[] = {
    {"source=%s", offsetof(Settings, source), 0},
    {"attr_cache_s=%u", offsetof(Settings, attr_cache_s), 0},
    {"ack_fd=%d", offsetof(Settings, ack_fd), 0},
    FUSE_OPT_END,
};

}  // namespace

int main(int argc, char* argv[]) {
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  if (fuse_opt_parse(&args, &settings, kOptions, nullptr) != 0) return 1;
  char* source = settings.source == nullptr ? nullptr : ::realpath(settings.source, nullptr);
  if (source == nullptr) {
    std::fprintf(
        stderr,
        "usage: %s -o source=DIR[,attr_cache_s=N][,ack_fd=FD] MOUNTPOINT [-f] [FUSE options]\n",
        argv[0]);
    return 1;
  }
  source_dir = source;
  ::free(source);
  ::free(settings.source);
  if (source_dir == "/") source_dir.clear();  // "/" + "/path" would double the slash

  struct sigaction hang = {}, answer = {};
  hang.sa_handler = Hang;
  answer.sa_handler = Answer;
  ::sigaction(SIGUSR1, &hang, nullptr);
  ::sigaction(SIGUSR2, &answer, nullptr);

  // Enough threads that every hung caller holds one and the daemon still reads the next
  // request; later options on the command line win.
  fuse_opt_insert_arg(&args, 1,
                      "-ofsname=fault_fs,subtype=fault_fs,max_threads=64,max_idle_threads=64");

  fuse_operations operations = {};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.access = Access;
  operations.readlink = ReadLink;
  operations.readdir = ReadDir;
  operations.mkdir = MkDir;
  operations.unlink = Unlink;
  operations.rmdir = RmDir;
  operations.rename = Rename;
  operations.chmod = ChMod;
  operations.chown = ChOwn;
  operations.truncate = Truncate;
  operations.utimens = UTimens;
  operations.create = Create;
  operations.open = Open;
  operations.read = Read;
  operations.write = Write;
  operations.release = Release;
  operations.statfs = StatFs;
  const int status = fuse_main(args.argc, args.argv, &operations, nullptr);
  fuse_opt_free_args(&args);
  return status;
}
