#include "pkg/mount/path_probe.h"

#include <fmt/format.h>
#include <sys/statfs.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/flags/go_syntax.h"
#include "pkg/mount/mount_info.h"
#include "pkg/util/posix.h"

namespace vellomir::mount {
namespace {

using Clock = std::chrono::steady_clock;

// One statfs in flight. The thread that runs it owns a reference, so the state outlives every
// caller that gave up waiting.
struct Stat {
  std::mutex mu;
  std::condition_variable answered;
  bool done = false;  // guarded by mu
  int error = 0;      // guarded by mu; 0 when statfs succeeded
  const Clock::time_point started = Clock::now();
};

// The calls still in flight, by mount ("mount ID MAJOR:MINOR", or "path PATH" where nothing is
// mounted). Guarded by inFlightMu; a thread removes its entry once its call answered.
std::mutex inFlightMu;
std::map<std::string, std::shared_ptr<Stat>>& InFlight() {
  static auto* inFlight = new std::map<std::string, std::shared_ptr<Stat>>();
  return *inFlight;
}

// The call in flight for the mount at `path`, started now when there is none.
std::shared_ptr<Stat> StatInFlight(const std::string& path) {
  const std::string mount = MountIdentityAt(path);
  const std::string key = mount.empty() ? "path " + path : "mount " + mount;
  std::lock_guard lock(inFlightMu);
  auto [it, fresh] = InFlight().try_emplace(key);
  if (!fresh) return it->second;
  auto stat = std::make_shared<Stat>();
  it->second = stat;
  try {
    std::thread([path, key, stat] {
      struct statfs status;
      const int error = ::statfs(path.c_str(), &status) == 0 ? 0 : errno;
      {
        std::lock_guard lock(inFlightMu);
        auto found = InFlight().find(key);
        if (found != InFlight().end() && found->second == stat) InFlight().erase(found);
      }
      std::lock_guard lock(stat->mu);
      stat->done = true;
      stat->error = error;
      stat->answered.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread for the call (the process is at its limit of threads): a failed probe with the
    // thread's error, which is not remembered, so the next probe tries again.
    InFlight().erase(it);
    std::lock_guard statLock(stat->mu);
    stat->done = true;
    stat->error = e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  return stat;
}

}  // namespace

bool IsCorruptedMountError(int err) { return err == ENOTCONN || err == ESTALE || err == EIO; }

PathProbe ProbePath(const std::string& path, std::chrono::milliseconds timeout) {
  std::shared_ptr<Stat> stat = StatInFlight(path);
  std::unique_lock lock(stat->mu);
  const bool done = stat->answered.wait_for(lock, timeout, [&] { return stat->done; });
  PathProbe probe;
  probe.waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stat->started);
  if (!done) {
    probe.health = PathHealth::kHung;
  } else if (stat->error != 0) {
    probe.health =
        IsCorruptedMountError(stat->error) ? PathHealth::kCorrupted : PathHealth::kFailed;
    probe.error = stat->error;
  }
  return probe;
}

std::string Describe(const PathProbe& probe) {
  switch (probe.health) {
    case PathHealth::kHealthy:
      return "healthy";
    case PathHealth::kCorrupted:
    case PathHealth::kFailed:
      return util::ErrnoText(probe.error);
    case PathHealth::kHung: {
      // Whole seconds: the exact wait says nothing more to an operator.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(probe.waited);
      return fmt::format("the file system has not answered for {}",
                         flags::FormatDuration(std::max(seconds, std::chrono::seconds(1))));
    }
  }
  return "unknown";
}

}  // namespace vellomir::mount
