// pkg/volstats: volume usage and health for NodeGetVolumeStats (the cache, the tree walk, the
// timer queue the walks wait on, the background checks of the volume condition). Depends on
// pkg/volume, pkg/metrics, pkg/log, pkg/flags and pkg/util.
//
// The volume statistics cache behind NodeGetVolumeStats.
//
// Nobody waits for a measurement: calls are answered from the cache (or with a placeholder)
// and the cache is filled by background computations. Each waits a random 5 to 15 minutes,
// so a node that publishes many volumes at once does not walk them all at once, then walks the
// volume's tree and asks the file system for its free and total space. At most one
// computation runs per volume, and at most `fsRateLimit` walks run against one file system:
// a computation whose wait is over queues for a free slot of its file system, and one still
// waiting holds none, so every volume is measured in turn.
//
// The waits sit in one timer queue (volstats::DelayedExecutor) and hold no thread. Walks run on
// threads that are never shared with a walk that hangs (volstats::BlockingCallPool), so a hung
// file system holds at most its own slots. A walk that makes no progress for
// `walkStallBudget` is given up: told to stop, counted, and its volume reads as not answering
// until the walk's thread comes back. The walk keeps its file system's slot until then, so a
// hung file system never gathers more stuck threads than its limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/volstats/blocking_call_pool.h"
#include "pkg/volstats/delayed_executor.h"
#include "pkg/volstats/disk_usage.h"
#include "pkg/volstats/path_check.h"
#include "pkg/volstats/volume_health.h"
#include "proto/csi/v1/csi.pb.h"

namespace vellomir::volstats {

// One result: measured (one BYTES entry) or the placeholder (one UNKNOWN entry of zeros).
struct volMetrics {
  std::string volPath;
  std::chrono::system_clock::time_point timeStamp;
  std::vector<csi::v1::VolumeUsage> volUsage;
};

class VolStatter {
 public:
  virtual ~VolStatter() = default;
  // The cached result of `volId` (a refresh starts in the background when it is older than
  // `refreshRate` minutes), or a placeholder while the first computation is pending.
  virtual util::Result<volMetrics> computeVolumeMetrics(const std::string& volId,
                                                        const std::string& volPath,
                                                        double refreshRate,
                                                        int64_t fsRateLimit) = 0;
  // Forgets the cached result and stops checking the volume's health; a computation still
  // pending stores its result when it ends.
  virtual void removeFromCache(const std::string& volId) = 0;
  virtual std::optional<volMetrics> retrieveFromCache(const std::string& volId) = 0;
  // The condition of `volPath` from the background checks (volstats::VolumeHealth); never
  // touches the path on the caller's thread.
  virtual PathHealth volumeCondition(const std::string& volId, const std::string& volPath) = 0;
  // Whether volumeCondition of `volPath` answers at once; false when it may wait for the first
  // check of the path or of a new mount at the path (briefly, or on a hung file system for the
  // whole first-answer wait).
  virtual bool conditionKnown(const std::string& /*volPath*/) { return false; }
};

// Free space for unprivileged users and the size of a file system, in bytes.
struct FsStats {
  int64_t available = 0;
  int64_t capacity = 0;
};

// statvfs of `path`.
util::Result<FsStats> FsStatsOf(const std::string& path);

// What the cache measures with and how it keeps time. The defaults are production's; tests
// shorten the waits, move the clock and put in walks and checks that hang.
struct VolStatterOptions {
  // A computation waits jitter + 2 * r * jitter, r uniform in [0, 1): 5 to 15 minutes.
  std::chrono::nanoseconds jitter = std::chrono::minutes(5);
  // The clock of time stamps and of the refresh period.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Threads one walk reads directories with, at most.
  int walkThreads = volstats::DiskUsageOptions{}.workers;
  // A walk that has made no progress for this long is given up.
  std::chrono::milliseconds walkStallBudget = std::chrono::minutes(2);
  // The tree walk and the file system query of one volume.
  std::function<util::Result<int64_t>(const std::string&, const DiskUsageOptions&)> walk =
      DiskUsage;
  std::function<util::Result<FsStats>(const std::string&)> statfs = FsStatsOf;
  // The background checks of the volume condition.
  VolumeHealthOptions health = {};
};

class VolStatterImpl final : public VolStatter {
 public:
  explicit VolStatterImpl(VolStatterOptions options = {});
  ~VolStatterImpl() override;

  util::Result<volMetrics> computeVolumeMetrics(const std::string& volId,
                                                const std::string& volPath, double refreshRate,
                                                int64_t fsRateLimit) override;
  void removeFromCache(const std::string& volId) override;
  std::optional<volMetrics> retrieveFromCache(const std::string& volId) override;
  PathHealth volumeCondition(const std::string& volId, const std::string& volPath) override;
  bool conditionKnown(const std::string& volPath) override;

  // Computations waiting or running. For tests and inspection.
  size_t PendingJobs() const;
  // Walks running, given up ones included. For tests and inspection.
  size_t RunningWalks() const;

 private:
  struct State;
  struct Job;

  void launchVolStatsRoutine(const std::string& volId, const std::string& volPath,
                             int64_t fsRateLimit);
  // A job's wait is over: it walks now if its file system has a free slot, else queues.
  void startWhenSlotFree(Job job);
  // Gives up walks without progress and tells the health checks which paths they stall.
  void checkStalls();
  void ensureStallCheckLocked();

  // The cache's state, shared with walks that may outlive this object on a hung file system.
  std::shared_ptr<State> state_;

  std::mutex randomMu_;
  std::mt19937_64 random_;  // guarded by randomMu_

  BlockingCallPool pool_;  // walks and health checks
  VolumeHealth health_;
  // Last: destroyed first, so no timer task outlives what it uses.
  volstats::DelayedExecutor timers_;
};

}  // namespace vellomir::volstats
