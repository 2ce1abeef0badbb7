// pkg/mount: the node's mount machinery (mounter, mount table, mount point check, the bound on
// mounts in flight). Depends only on pkg/metrics, pkg/log, pkg/flags and pkg/util.
//
// The node mounter: the driver's one door to the mount and unmount commands and the kernel's
// mount table. NodePublishVolume, NodeUnpublishVolume and DeleteVolume go through it.
//
// `Mounter` is the interface (so tests can stand another one in its place); `NodeMounter`, made
// by newNodeMounter(), is the real one. It runs the system's mount(8) and umount(8) without a
// shell, inside a transient systemd scope when the host runs systemd, and reads /proc/mounts.
//
// Thread-safe: operations may run concurrently from every CSI handler; the only state is the
// two detections (safe "not mounted" at construction, systemd at the first mount).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "pkg/mount/earlier_commands.h"
#include "pkg/util/error.h"

namespace vellomir::mount {

// The cause of a mount error when the mount command ran past NodeMounterOptions::mountTimeout
// and was stopped; recognised with util::Is.
inline const util::Error ErrMountTimedOut("mount timed out");
// The cause of a mount or unmount error when the command was stopped because the driver is
// shutting down (NodeMounterOptions::stop); recognised with util::Is.
inline const util::Error ErrCommandStopped("stopped: the driver is shutting down");

// One line of the kernel's mount table, with the octal escapes (\040, \011, \012, \134)
// already decoded.
struct MountPoint {
  std::string Device;
  std::string Path;
  std::string Type;
  std::vector<std::string> Opts;
};

class Mounter {
 public:
  virtual ~Mounter() = default;

  // True when the mount point check can be skipped safely: when unmounting something that is
  // not mounted was found harmless (the safe "not mounted" behaviour detected at construction).
  virtual bool CanSafelySkipMountPointCheck() = 0;
  // The device mounted at `mountPath` (symbolic links resolved; the path unchanged when that
  // fails) and how many entries of the whole table have that device. A path that is no mount
  // point gives {"", 0}. Only a failure to read the table is an error.
  virtual util::Result<std::pair<std::string, int>> GetDeviceName(const std::string& mountPath) = 0;
  // Other mount points in the table with the same device as the mount at `path` (path
  // excluded). A path that is not mounted, or does not exist, gives an empty list.
  virtual util::Result<std::vector<std::string>> GetMountRefs(const std::string& path) = 0;
  // True when `path` is likely not a mount point (stat: same device as its parent, or not the
  // root of a mount). A path that does not exist answers false with no error; any other
  // failure is an error.
  virtual util::Result<bool> IsLikelyNotMountPoint(const std::string& path) = 0;
  // Whether `path` is a mount point, decided from the mount table (exact, slower).
  virtual util::Result<bool> IsMountPoint(const std::string& path) = 0;
  // How many mounts stand at `path` (each of a stack of mounts counts), decided from the mount
  // table alone: the path itself is never looked at, so a dead or hung file system mounted
  // there cannot fail or hold the caller (see mount_lookup.h). Only a failure to read the
  // table is an error.
  virtual util::Result<int> MountCount(const std::string& path);
  // Mount commands for `target` that are still running but were not started by this process
  // (an earlier process of the driver that was killed started them); see earlier_commands.h.
  // None by default.
  virtual util::Result<std::vector<RunningCommand>> EarlierMountCommands(
      const std::string& /*target*/) {
    return std::vector<RunningCommand>{};
  }
  // The entries of /proc/mounts, read until two reads agree (mount_table.h).
  virtual util::Result<std::vector<MountPoint>> List() = 0;
  // Creates the directory and missing parents with mode 0755 (before the umask). An existing
  // directory is success; an existing non-directory is an error.
  virtual util::Result<void> MakeDir(const std::string& path) = 0;
  // mount -t FSTYPE -o OPTIONS(joined by ",") SOURCE TARGET, inside a transient systemd scope
  // where the host runs systemd; the error carries the command, its arguments and its combined
  // output. A source or target beginning with "-" is refused (it would be read as an option).
  virtual util::Result<void> Mount(const std::string& source, const std::string& target,
                                   const std::string& fstype,
                                   const std::vector<std::string>& options) = 0;
  // As Mount; `sensitiveOptions` are passed too but appear as "<masked>" in logs and errors
  // (the command's output included).
  virtual util::Result<void> MountSensitive(const std::string& source, const std::string& target,
                                            const std::string& fstype,
                                            const std::vector<std::string>& options,
                                            const std::vector<std::string>& sensitiveOptions) = 0;
  // As MountSensitive, never inside a systemd scope.
  virtual util::Result<void> MountSensitiveWithoutSystemd(
      const std::string& source, const std::string& target, const std::string& fstype,
      const std::vector<std::string>& options,
      const std::vector<std::string>& sensitiveOptions) = 0;
  // As MountSensitiveWithoutSystemd; `mountFlags` go to mount(8) as separate arguments
  // (for example "--no-canonicalize").
  virtual util::Result<void> MountSensitiveWithoutSystemdWithMountFlags(
      const std::string& source, const std::string& target, const std::string& fstype,
      const std::vector<std::string>& options, const std::vector<std::string>& sensitiveOptions,
      const std::vector<std::string>& mountFlags) = 0;
  // The status of `path`, following symbolic links.
  virtual util::Result<struct stat> Stat(const std::string& path) = 0;
  // umount TARGET (refused when TARGET begins with "-"). A failure whose output says "not
  // mounted" is success when the safe behaviour was detected at construction.
  virtual util::Result<void> Unmount(const std::string& target) = 0;
  // As Unmount, but the command is stopped after `timeout`; then "umount -f TARGET" runs and
  // its result is the result.
  virtual util::Result<void> UnmountWithForce(const std::string& target,
                                              std::chrono::nanoseconds timeout) = 0;
  // "umount -l TARGET": detaches the mount at once, whatever it is busy with; the file system
  // goes when its last user does. The last resort for a mount whose server is dead or hung.
  // Unmount by default.
  virtual util::Result<void> UnmountDetached(const std::string& target) { return Unmount(target); }
};

// Where the node mounter finds its programs and the mount table. The defaults are the
// system's; tests point them at stubs.
struct NodeMounterOptions {
  std::string mountCommand = "mount";    // looked up on PATH
  std::string umountCommand = "umount";  // looked up on PATH
  std::string systemdRunCommand = "systemd-run";
  std::string mountTable = "/proc/mounts";
  // A mount command that runs longer is killed with its process group and any mount it made
  // undone; the error wraps ErrMountTimedOut. Zero: no limit.
  std::chrono::nanoseconds mountTimeout{0};
  // A plain unmount command (Unmount) that runs longer is killed and fails. Zero: no limit.
  std::chrono::nanoseconds unmountTimeout{0};
  // The limit of the forced and the detaching unmount commands (UnmountWithForce after its
  // time-out, UnmountDetached): they do not wait for the server, so they end quickly or not at
  // all.
  std::chrono::nanoseconds forcedUnmountTimeout = std::chrono::seconds(5);
  // Once requested, running mount and unmount commands are stopped (a mount they made is
  // undone) and none starts; their errors wrap ErrCommandStopped.
  std::stop_token stop{};
};

// Builds the node mounter. Detects the safe "not mounted" behaviour by unmounting a fresh
// empty temporary directory ("kubelet-detect-safe-umount..."), removed afterwards. Never fails.
std::shared_ptr<Mounter> newNodeMounter(const NodeMounterOptions& options = {});

}  // namespace vellomir::mount
