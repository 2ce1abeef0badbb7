#pragma once

// A file system server that a test can kill or hang: the FUSE file system of tools/fault-fs,
// mounted on a directory and serving another.
//
// Example:
//   if (auto why = FaultFs::Unavailable(kFaultFsBinary); !why.empty()) GTEST_SKIP() << why;
//   FaultFs server(kFaultFsBinary, backingDir, mountPoint);
//   server.Kill();     // every call on the mount now fails with ENOTCONN
//   ...
//   server.Detach();   // the dead mount goes, so a new server can mount there
//   FaultFs other(kFaultFsBinary, backingDir, mountPoint);
//   other.Hang();      // every call on the mount now waits ...
//   other.Release();   // ... until this
//
// The destructor releases, unmounts (detaching, whatever state the server is in) and reaps the
// server. Real mounts need root; tests that use this must run under the machine's mount lock.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "test/support/local_efs.h"

extern char** environ;

namespace vellomir::test {

class FaultFs {
 public:
  // Why the file system cannot be used here, or "" when it can. `binary` is the built
  // vellomir-fault-fs ("" when the build found no libfuse3).
  static std::string Unavailable(const std::string& binary) {
    if (::geteuid() != 0) return "mounting a FUSE file system needs root";
    if (binary.empty()) {
      return "vellomir-fault-fs was not built: install libfuse3-dev (scripts/install-deps.sh)";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
    return "";
  }

  // Serves `source` at `mountPoint` (both existing directories) and returns once the mount
  // is in the mount table. `options` are more of the server's -o options ("attr_cache_s=60").
  FaultFs(const std::string& binary, const std::string& source, const std::string& mountPoint,
          const std::string& options = "")
      : mountPoint_(mountPoint) {
    // A server may be stacked on a dead one (a restarted server on the same mount point).
    const int before = Mounts();
    // The server says on this pipe when a hang or a release took effect (its descriptor
    // kAckFd), so both return only once every later call meets the new state.
    int ack[2];
    if (::pipe2(ack, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    ackFd_ = ack[0];
    std::string sourceOption = "source=" + source + ",ack_fd=" + std::to_string(kAckFd) +
                               (options.empty() ? "" : "," + options);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()),
                               const_cast<char*>("-f"),
                               const_cast<char*>("-o"),
                               sourceOption.data(),
                               const_cast<char*>(mountPoint.c_str()),
                               nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ack[1], kAckFd);  // without close-on-exec
    const int spawned =
        ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ack[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + binary);
    for (int i = 0; i < 1000 && Mounts() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Mounts() == before) {
      throw std::runtime_error("the fault file system did not mount at " + mountPoint);
    }
  }

  ~FaultFs() {
    Release();
    if (!dead_) Detach();  // the server then ends by itself
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A killed server leaves its mount behind.
    Detach();
    ::close(ackFd_);
  }

  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  // The server dies: its mount stays, and every call on it fails with ENOTCONN.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    dead_ = true;
  }
  // Every call that reaches the server from now on waits until Release.
  void Hang() {
    ::kill(pid_, SIGUSR1);
    if (!Acknowledged()) throw std::runtime_error("the fault file system did not hang");
  }
  void Release() {
    if (dead_) return;
    ::kill(pid_, SIGUSR2);
    Acknowledged();
  }

  // Takes the mount away (lazily: calls waiting on a hung server keep waiting), as an operator
  // does before a server can mount there again.
  void Detach() {
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  pid_t pid() const { return pid_; }
  const std::string& mountPoint() const { return mountPoint_; }

 private:
  // The server's end of the pipe: a number no pipe of the test has, since a dup2 onto the
  // same number would leave close-on-exec set.
  static constexpr int kAckFd = 100;

  // Waits for the server's byte after a signal; false when none comes within 10 s.
  bool Acknowledged() {
    pollfd ready = {ackFd_, POLLIN, 0};
    char byte;
    return ::poll(&ready, 1, 10000) == 1 && ::read(ackFd_, &byte, 1) == 1;
  }

  int Mounts() const {
    const std::vector<std::string> points = MountPoints();
    return static_cast<int>(std::count(points.begin(), points.end(), mountPoint_));
  }

  std::string mountPoint_;
  pid_t pid_ = -1;
  int ackFd_ = -1;  // the test's end of the pipe
  bool dead_ = false;
  bool mounted_ = true;
};

}  // namespace vellomir::test
