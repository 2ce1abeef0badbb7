// The CSI endpoint setting ("unix:///csi/csi.sock", "tcp://127.0.0.1:10000").
//
// Input: the setting's text.
//
// Parsing a "unix" endpoint removes a socket left at the socket's path. So that fuzzed paths
// cannot remove anything of this machine, the process first moves into a mount namespace of
// its own in which every file system is read-only, except the working directory (where
// libFuzzer keeps its corpus and reproducers) and a scratch file system on /mnt. There a
// socket, a file, a directory and a symbolic link stand at /mnt/s, /mnt/f, /mnt/d and /mnt/l:
// only the socket may ever be removed. This needs root, as the tests do.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "pkg/util/endpoint.h"
#include "pkg/util/path.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

void ConfineWritesToWorkingDirectory() {
  auto must = [](bool ok, const char* what) {
    FUZZ_CHECK(ok, "{}: {} (the endpoint fuzzer needs root for a private mount namespace)", what,
               std::strerror(errno));
  };
  char cwd[PATH_MAX];
  must(::getcwd(cwd, sizeof cwd) != nullptr, "getcwd");
  must(::unshare(CLONE_NEWNS) == 0, "unshare");
  // Nothing done here may reach the machine's own mount table.
  must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount --make-rprivate");
  must(::mount(cwd, cwd, nullptr, MS_BIND, nullptr) == 0, "bind mount of the working directory");
  // The working directory is now the bind mount: relative paths must resolve through it.
  must(::chdir(cwd) == 0, "chdir");
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  must(::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &read_only, sizeof read_only) == 0,
       "read-only remount of /");
  mount_attr writable{};
  writable.attr_clr = MOUNT_ATTR_RDONLY;
  must(::mount_setattr(AT_FDCWD, cwd, 0, &writable, sizeof writable) == 0,
       "writable working directory");
  must(::mount("tmpfs", "/mnt", "tmpfs", 0, "size=1m,mode=0755") == 0, "tmpfs on /mnt");
  must(::close(::open("/mnt/f", O_CREAT | O_WRONLY, 0644)) == 0, "create /mnt/f");
  must(::mkdir("/mnt/d", 0755) == 0, "mkdir /mnt/d");
  must(::symlink("/mnt/f", "/mnt/l") == 0, "symlink /mnt/l");
}

// A listening socket at /mnt/s, made again once a parse removed it.
void EnsureSocket() {
  static int fd = -1;
  struct stat st;
  if (fd >= 0 && ::lstat("/mnt/s", &st) == 0) return;
  if (fd >= 0) ::close(fd);
  fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/mnt/s");
  FUZZ_CHECK(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
             "socket /mnt/s: {}", std::strerror(errno));
}

void CheckKept(const char* path, mode_t type) {
  struct stat st;
  FUZZ_CHECK(::lstat(path, &st) == 0 && (st.st_mode & S_IFMT) == type,
             "{} was removed or replaced: only a socket may be", path);
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vellomir::fuzz::ConfineWritesToWorkingDirectory();
  vellomir::fuzz::EnsureSocket();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  fuzz::EnsureSocket();
  auto endpoint = util::ParseEndpoint(fuzz::AsText(data, size));
  fuzz::CheckKept("/mnt/f", S_IFREG);
  fuzz::CheckKept("/mnt/d", S_IFDIR);
  fuzz::CheckKept("/mnt/l", S_IFLNK);
  if (!endpoint) return 0;
  FUZZ_CHECK(endpoint->scheme == "unix" || endpoint->scheme == "tcp", "scheme {:?}",
             endpoint->scheme);
  if (endpoint->scheme == "unix") {
    // An absolute, clean socket path: nothing in it can climb out of where it points.
    FUZZ_CHECK(endpoint->address.starts_with('/'), "socket path {:?}", endpoint->address);
    FUZZ_CHECK(util::CleanPath(endpoint->address) == endpoint->address, "socket path {:?}",
               endpoint->address);
  }
  return 0;
}
