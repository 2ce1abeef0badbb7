#include "pkg/mount/mounter.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "pkg/flags/go_syntax.h"
#include "pkg/log/log.h"
#include "pkg/metrics/instruments.h"
#include "pkg/mount/mount_lookup.h"
#include "pkg/mount/mount_point_check.h"
#include "pkg/mount/mount_table.h"
#include "pkg/mount/mounter_internal.h"
#include "pkg/util/exec.h"
#include "pkg/util/quote.h"

namespace vellomir::mount {
namespace {

constexpr std::string_view kNotMounted = "not mounted";
constexpr std::string_view kMasked = "<masked>";
// More mounts than this left by one failed command are not the work of a mount helper.
constexpr int kMaxUndoRounds = 8;

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// `text` with every occurrence of a sensitive option replaced by the mask: a failing mount
// helper may echo the options it was given.
std::string MaskSensitive(std::string text, const std::vector<std::string>& sensitiveOptions) {
  for (const std::string& secret : sensitiveOptions) {
    if (secret.empty()) continue;
    for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos;) {
      text.replace(pos, secret.size(), kMasked);
      pos += kMasked.size();
    }
  }
  return text;
}

// Runs a mount or umount command and records how long it ran, by operation.
util::Result<util::CommandResult> RunMeasured(std::string_view operation,
                                              const std::vector<std::string>& argv,
                                              const util::CommandOptions& options = {}) {
  const auto start = std::chrono::steady_clock::now();
  auto result = util::RunCommand(argv, options);
  metrics::MountCommandDuration()
      .With({operation})
      .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return result;
}

// How a finished command failed, in the words Go's os/exec uses ("exit status 32",
// "signal: killed").
std::string DescribeFailure(const util::CommandResult& result) {
  if (result.termSignal != 0) {
    const char* description = ::sigdescr_np(result.termSignal);  // thread-safe, unlike strsignal
    std::string name =
        description != nullptr ? description : fmt::format("signal {}", result.termSignal);
    if (name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
    return "signal: " + name;
  }
  return fmt::format("exit status {}", result.exitCode);
}

// A path or source that begins with "-" would reach mount(8) or umount(8) as an option
// ("umount -a" unmounts everything), so it is refused instead of run.
std::optional<util::Error> RefuseOptionLike(std::string_view role, const std::string& value) {
  if (value.empty() || value[0] != '-') return std::nullopt;
  return util::Errorf("refusing {} {}: it begins with \"-\" and would be read as an option", role,
                      util::Quote(value));
}

// Whether `program` can be run: a path is checked as it is, a bare name is looked up on PATH.
bool IsExecutable(const std::string& program) {
  auto runnable = [](const std::string& candidate) {
    struct stat status;
    return ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return runnable(program);
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (runnable(dir + "/" + program)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// Runs `umount` on a fresh empty directory: a command that fails saying "not mounted" makes
// unmounting an unmounted target harmless, so such failures may later count as success.
bool DetectSafeNotMounted(const std::string& umountCommand) {
  std::error_code ec;
  std::filesystem::path tempRoot = std::filesystem::temp_directory_path(ec);
  if (ec) tempRoot = "/tmp";
  std::string dir = (tempRoot / "kubelet-detect-safe-umountXXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    VLOG(4, "Cannot create a temporary directory to detect safe \"not mounted\" behaviour: {}",
         ErrnoText(errno));
    return false;
  }
  auto result = util::RunCommand({umountCommand, dir});
  ::rmdir(dir.c_str());
  if (!result) {
    VLOG(4, "Cannot detect safe \"not mounted\" behaviour: {}", result.error());
    return false;
  }
  if (result->exitCode == 0) {
    VLOG(4, "Unmounting an empty directory succeeded; safe \"not mounted\" behaviour not detected");
    return false;
  }
  const bool safe = Contains(result->output, kNotMounted);
  VLOG(4, "Detected safe \"not mounted\" behaviour: {} (umount said: {})", safe,
       util::Quote(result->output));
  return safe;
}

class NodeMounter final : public Mounter {
 public:
  NodeMounter(const NodeMounterOptions& options, bool safeNotMounted)
      : options_(options), safeNotMounted_(safeNotMounted) {}

  // Mounter
  bool CanSafelySkipMountPointCheck() override { return safeNotMounted_; }
  util::Result<std::pair<std::string, int>> GetDeviceName(const std::string& mountPath) override;
  util::Result<std::vector<std::string>> GetMountRefs(const std::string& path) override;
  util::Result<bool> IsLikelyNotMountPoint(const std::string& path) override {
    return LikelyNotMountPoint(path);
  }
  util::Result<bool> IsMountPoint(const std::string& path) override;
  util::Result<std::vector<RunningCommand>> EarlierMountCommands(
      const std::string& target) override {
    return FindMountCommands(target);
  }
  util::Result<std::vector<MountPoint>> List() override {
    return ReadMountTable(options_.mountTable);
  }
  util::Result<void> MakeDir(const std::string& path) override;
  util::Result<void> Mount(const std::string& source, const std::string& target,
                           const std::string& fstype,
                           const std::vector<std::string>& options) override {
    return RunMount(source, target, fstype, options, {}, {}, /*mayUseSystemd=*/true);
  }
  util::Result<void> MountSensitive(const std::string& source, const std::string& target,
                                    const std::string& fstype,
                                    const std::vector<std::string>& options,
                                    const std::vector<std::string>& sensitiveOptions) override {
    return RunMount(source, target, fstype, options, sensitiveOptions, {}, true);
  }
  util::Result<void> MountSensitiveWithoutSystemd(
      const std::string& source, const std::string& target, const std::string& fstype,
      const std::vector<std::string>& options,
      const std::vector<std::string>& sensitiveOptions) override {
    return RunMount(source, target, fstype, options, sensitiveOptions, {}, false);
  }
  util::Result<void> MountSensitiveWithoutSystemdWithMountFlags(
      const std::string& source, const std::string& target, const std::string& fstype,
      const std::vector<std::string>& options, const std::vector<std::string>& sensitiveOptions,
      const std::vector<std::string>& mountFlags) override {
    return RunMount(source, target, fstype, options, sensitiveOptions, mountFlags, false);
  }
  util::Result<struct stat> Stat(const std::string& path) override;
  util::Result<void> Unmount(const std::string& target) override;
  util::Result<void> UnmountWithForce(const std::string& target,
                                      std::chrono::nanoseconds timeout) override;
  util::Result<void> UnmountDetached(const std::string& target) override;

 private:
  util::Result<void> RunMount(const std::string& source, const std::string& target,
                              const std::string& fstype, const std::vector<std::string>& options,
                              const std::vector<std::string>& sensitiveOptions,
                              const std::vector<std::string>& mountFlags, bool mayUseSystemd);
  // The error of a mount command stopped at the time limit or by a stop request.
  util::Result<void> MountStopped(const std::string& command, const std::string& shownArgsText,
                                  bool shuttingDown);
  // After a mount command failed or was stopped: unmounts `target` until it holds no more than
  // the `mountedBefore` mounts it held before the command, re-reading the table each time.
  void UndoLeftMounts(const std::string& target, int mountedBefore, const std::string& why);
  // Takes away the top mount at `target`, which nobody will answer for, also while the driver
  // is shutting down. False when it stays (logged).
  bool UndoMount(const std::string& target);
  // Whether mounts run in a transient systemd scope; probed once, at the first mount that may.
  bool UseSystemd();
  bool DetectSystemd() const;
  // The verdict on a finished umount run with `args`.
  util::Result<void> UnmountResult(const std::vector<std::string>& args,
                                   const util::Result<util::CommandResult>& result) const;

  const NodeMounterOptions options_;
  const bool safeNotMounted_;
  std::once_flag systemdOnce_;
  bool withSystemd_ = false;  // written once under systemdOnce_
};

// ---- Mounting

util::Result<void> NodeMounter::RunMount(const std::string& source, const std::string& target,
                                         const std::string& fstype,
                                         const std::vector<std::string>& options,
                                         const std::vector<std::string>& sensitiveOptions,
                                         const std::vector<std::string>& mountFlags,
                                         bool mayUseSystemd) {
  for (auto refused :
       {RefuseOptionLike("mount source", source), RefuseOptionLike("mount target", target)}) {
    if (refused) return util::Fail(*refused);
  }

  std::vector<std::string> args = mountFlags;
  std::vector<std::string> shownArgs = mountFlags;
  if (!fstype.empty()) {
    for (auto* list : {&args, &shownArgs}) list->insert(list->end(), {"-t", fstype});
  }
  if (!options.empty() || !sensitiveOptions.empty()) {
    std::vector<std::string> all = options;
    std::vector<std::string> shown = options;
    all.insert(all.end(), sensitiveOptions.begin(), sensitiveOptions.end());
    shown.insert(shown.end(), sensitiveOptions.size(), std::string(kMasked));
    args.insert(args.end(), {"-o", Join(all, ",")});
    shownArgs.insert(shownArgs.end(), {"-o", Join(shown, ",")});
  }
  for (auto* list : {&args, &shownArgs}) list->insert(list->end(), {source, target});

  std::string command = options_.mountCommand;
  if (mayUseSystemd && UseSystemd()) {
    std::vector<std::string> scope = {"--description=Kubernetes transient mount for " + target,
                                      "--scope", "--", command};
    args.insert(args.begin(), scope.begin(), scope.end());
    shownArgs.insert(shownArgs.begin(), scope.begin(), scope.end());
    command = options_.systemdRunCommand;
  }

  const std::string shownArgsText = Join(shownArgs, " ");
  VLOG(4, "Mounting cmd ({}) with arguments ({})", command, shownArgsText);
  std::vector<std::string> argv = {command};
  argv.insert(argv.end(), args.begin(), args.end());
  util::CommandOptions limits;
  if (options_.mountTimeout > std::chrono::nanoseconds::zero())
    limits.timeout = options_.mountTimeout;
  limits.stop = options_.stop;
  // A failed command takes away only the mounts it added.
  const int mountedBefore = MountCount(target).value_or(0);
  auto result = RunMeasured("mount", argv, limits);
  if (result && result->exitCode == 0) return {};
  metrics::MountCommandFailures().With({"mount"}).Inc();
  if (result && (result->timedOut || result->stopped)) {
    const std::string why = result->stopped
                                ? "its mount command was stopped as the driver is shutting down"
                                : fmt::format("its mount command was stopped after {}",
                                              flags::FormatDuration(options_.mountTimeout));
    UndoLeftMounts(target, mountedBefore, why);
    return MountStopped(command, shownArgsText, result->stopped);
  }

  const std::string failure = result ? DescribeFailure(*result) : result.error().message();
  const std::string output = result ? MaskSensitive(result->output, sensitiveOptions) : "";
  // A helper may mount and then fail (its tunnel or a check after the mount): the mount would
  // stay with nobody to answer for it, and the kubelet sends no unpublish after an error.
  UndoLeftMounts(target, mountedBefore, "its mount command failed: " + failure);
  return util::Failf("mount failed: {}\nMounting command: {}\nMounting arguments: {}\nOutput: {}",
                     failure, command, shownArgsText, output);
}

util::Result<void> NodeMounter::MountStopped(const std::string& command,
                                             const std::string& shownArgsText, bool shuttingDown) {
  if (shuttingDown) {
    return util::Fail(util::Error::Wrapping(
        fmt::format("mount stopped: the driver is shutting down\nMounting command: {}\n"
                    "Mounting arguments: {}",
                    command, shownArgsText),
        ErrCommandStopped));
  }
  return util::Fail(util::Error::Wrapping(
      fmt::format("mount timed out: the command did not finish within {} and was stopped\n"
                  "Mounting command: {}\nMounting arguments: {}",
                  flags::FormatDuration(options_.mountTimeout), command, shownArgsText),
      ErrMountTimedOut));
}

void NodeMounter::UndoLeftMounts(const std::string& target, int mountedBefore,
                                 const std::string& why) {
  // The table is read again after each unmount: one unmount takes away the top mount at most,
  // and the helper may have stacked more than one.
  for (int round = 0; round < kMaxUndoRounds; ++round) {
    auto count = MountCount(target);
    if (!count) {
      LOG_ERROR("Cannot tell whether {} is still mounted after {}: {}", target, why, count.error());
      return;
    }
    if (*count <= mountedBefore) return;
    LOG_WARNING("Unmounting {}: {}", target, why);
    if (!UndoMount(target)) return;
  }
  LOG_ERROR("{} still holds mounts left by a failed mount command after {} unmounts", target,
            kMaxUndoRounds);
}

bool NodeMounter::UndoMount(const std::string& target) {
  // Not stoppable: it is what a stop leaves to do. Bounded, and detached when a plain unmount
  // does not do.
  const util::CommandOptions bounded = {.timeout = options_.forcedUnmountTimeout};
  auto undone =
      UnmountResult({target}, RunMeasured("unmount", {options_.umountCommand, target}, bounded));
  if (undone) return true;
  auto detached = UnmountResult(
      {"-l", target}, RunMeasured("unmount", {options_.umountCommand, "-l", target}, bounded));
  if (!detached) {
    LOG_ERROR("Could not unmount {} after its mount command failed or was stopped: {}", target,
              detached.error());
    return false;
  }
  return true;
}

bool NodeMounter::UseSystemd() {
  std::call_once(systemdOnce_, [this] { withSystemd_ = DetectSystemd(); });
  return withSystemd_;
}

bool NodeMounter::DetectSystemd() const {
  const std::string& systemdRun = options_.systemdRunCommand;
  if (!IsExecutable(systemdRun)) {
    VLOG(2, "{} not found; assuming a host without systemd, mounts run without a systemd scope",
         systemdRun);
    return false;
  }
  auto probe =
      util::RunCommand({systemdRun, "--description=Kubernetes systemd probe", "--scope", "true"});
  if (!probe || probe->exitCode != 0) {
    const std::string why =
        probe ? fmt::format("{}: {}", DescribeFailure(*probe), util::Quote(probe->output))
              : probe.error().message();
    VLOG(2,
         "Cannot run {} ({}); assuming a host without systemd, mounts run without a systemd "
         "scope",
         systemdRun, why);
    return false;
  }
  VLOG(2, "Detected systemd: mounts run in transient systemd scopes");
  return true;
}

// ---- Unmounting

util::Result<void> NodeMounter::UnmountResult(
    const std::vector<std::string>& args, const util::Result<util::CommandResult>& result) const {
  if (result && !result->timedOut && result->exitCode == 0) return {};
  if (result && safeNotMounted_ && Contains(result->output, kNotMounted)) {
    VLOG(4, "Ignoring \"not mounted\" error for {}", args.back());
    return {};
  }
  metrics::MountCommandFailures().With({"unmount"}).Inc();
  std::string failure;
  if (!result) {
    failure = result.error().message();
  } else if (result->stopped) {
    return util::Fail(util::Error::Wrapping(
        fmt::format("unmount stopped: the driver is shutting down\nUnmounting arguments: {}",
                    Join(args, " ")),
        ErrCommandStopped));
  } else if (result->timedOut) {
    // A process that outlives SIGKILL waits in the kernel for the file system's server.
    failure = result->abandoned ? "timed out, and did not end when killed" : "timed out";
  } else {
    failure = DescribeFailure(*result);
  }
  return util::Failf("unmount failed: {}\nUnmounting arguments: {}\nOutput: {}", failure,
                     Join(args, " "), result ? result->output : "");
}

util::Result<void> NodeMounter::Unmount(const std::string& target) {
  if (auto refused = RefuseOptionLike("unmount target", target)) return util::Fail(*refused);
  VLOG(4, "Unmounting {}", target);
  util::CommandOptions limits = {.stop = options_.stop};
  if (options_.unmountTimeout > std::chrono::nanoseconds::zero())
    limits.timeout = options_.unmountTimeout;
  return UnmountResult({target}, RunMeasured("unmount", {options_.umountCommand, target}, limits));
}

util::Result<void> NodeMounter::UnmountWithForce(const std::string& target,
                                                 std::chrono::nanoseconds timeout) {
  if (auto refused = RefuseOptionLike("unmount target", target)) return util::Fail(*refused);
  VLOG(4, "Unmounting {}", target);
  auto result = RunMeasured("unmount", {options_.umountCommand, target},
                            {.timeout = timeout, .stop = options_.stop});
  if (!result || !result->timedOut) return UnmountResult({target}, result);

  VLOG(2, "Timed out waiting for unmount of {}, trying with -f", target);
  return UnmountResult(
      {"-f", target},
      RunMeasured("unmount", {options_.umountCommand, "-f", target},
                  {.timeout = options_.forcedUnmountTimeout, .stop = options_.stop}));
}

util::Result<void> NodeMounter::UnmountDetached(const std::string& target) {
  if (auto refused = RefuseOptionLike("unmount target", target)) return util::Fail(*refused);
  VLOG(2, "Detaching the mount at {} (umount -l)", target);
  return UnmountResult(
      {"-l", target},
      RunMeasured("unmount", {options_.umountCommand, "-l", target},
                  {.timeout = options_.forcedUnmountTimeout, .stop = options_.stop}));
}

// ---- The mount table and the file system

util::Result<std::pair<std::string, int>> NodeMounter::GetDeviceName(const std::string& mountPath) {
  auto mounts = List();
  if (!mounts) return util::Fail(mounts.error());
  const std::string path = MountTablePath(mountPath, *mounts);
  for (const MountPoint& mount : *mounts) {
    if (mount.Path != path) continue;
    int refs = 0;
    for (const MountPoint& other : *mounts) refs += other.Device == mount.Device ? 1 : 0;
    return std::pair{mount.Device, refs};
  }
  return std::pair{std::string(), 0};
}

// 0 when `listed` (a MountTablePath that no mount stands at) exists, else why not. Not a mount
// point, so lstat stays on the parent's file system.
int LookUpError(const std::string& listed) {
  struct stat status;
  return ::lstat(listed.c_str(), &status) == 0 ? 0 : errno;
}

util::Result<bool> NodeMounter::IsMountPoint(const std::string& path) {
  auto mounts = List();
  if (!mounts) return util::Fail(mounts.error());
  const std::string resolved = MountTablePath(path, *mounts);
  if (CountMountsAt(*mounts, resolved) > 0) return true;
  if (const int err = LookUpError(resolved); err != 0) {
    return util::Failf("resolve {}: {}", path, ErrnoText(err));
  }
  return false;
}

util::Result<std::vector<std::string>> NodeMounter::GetMountRefs(const std::string& path) {
  auto mounts = List();
  if (!mounts) return util::Fail(mounts.error());
  const std::string resolved = MountTablePath(path, *mounts);
  // Of mounts stacked on one path, the last one is the one in sight.
  const MountPoint* mounted = nullptr;
  for (const MountPoint& mount : *mounts) {
    if (mount.Path == resolved) mounted = &mount;
  }
  std::vector<std::string> refs;
  if (mounted == nullptr) {
    // Nothing there, nothing mounted; anything else that stops the look-up is an error.
    if (const int err = LookUpError(resolved); err != 0 && err != ENOENT) {
      return util::Failf("resolve {}: {}", path, ErrnoText(err));
    }
    return refs;
  }
  for (const MountPoint& mount : *mounts) {
    if (mount.Device == mounted->Device && mount.Path != resolved) refs.push_back(mount.Path);
  }
  return refs;
}

util::Result<void> NodeMounter::MakeDir(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return util::Failf("mkdir {}: {}", path, ErrnoText(ENOTDIR));
  }
  const std::string parent = ParentDirectory(path);
  if (parent != path && parent != ".") {
    if (auto made = MakeDir(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  const int err = errno;
  // Someone else may have made it in the meantime.
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return util::Failf("mkdir {}: {}", path, ErrnoText(err));
}

util::Result<struct stat> NodeMounter::Stat(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    return util::Failf("stat {}: {}", path, ErrnoText(errno));
  }
  return status;
}

}  // namespace

util::Result<int> Mounter::MountCount(const std::string& path) {
  auto mounts = List();
  if (!mounts) return util::Fail(mounts.error());
  return CountMountsAt(*mounts, MountTablePath(path, *mounts));
}

std::shared_ptr<Mounter> newNodeMounter(const NodeMounterOptions& options) {
  return std::make_shared<NodeMounter>(options, DetectSafeNotMounted(options.umountCommand));
}

}  // namespace vellomir::mount
