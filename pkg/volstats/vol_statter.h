// pkg/volstats: volume usage for NodeGetVolumeStats (the cache, the tree walk, its timer queue
// and pool). Depends on pkg/volume, pkg/metrics, pkg/log, pkg/flags and pkg/util.
//
// The volume statistics cache behind NodeGetVolumeStats.
//
// Nobody waits for a measurement: calls are answered from the cache (or with a placeholder)
// and the cache is filled by background computations. Each waits a random 5 to 15 minutes,
// so a node that publishes many volumes at once does not walk them all at once, then walks the
// volume's tree and asks the file system for its free and total space. At most one
// computation runs per volume and at most `fsRateLimit` per file system.
//
// The waits sit in one timer queue and the walks run on a small pool (volstats::DelayedExecutor):
// a node with hundreds of volumes waiting for their walk holds no thread per volume.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/volstats/delayed_executor.h"
#include "pkg/volstats/disk_usage.h"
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
  // Forgets the cached result; a computation still pending stores its result when it ends.
  virtual void removeFromCache(const std::string& volId) = 0;
  virtual std::optional<volMetrics> retrieveFromCache(const std::string& volId) = 0;
};

// What the cache measures with and how it keeps time. The defaults are production's; tests
// shorten the wait and move the clock.
struct VolStatterOptions {
  // A computation waits jitter + 2 * r * jitter, r uniform in [0, 1): 5 to 15 minutes.
  std::chrono::nanoseconds jitter = std::chrono::minutes(5);
  // The clock of time stamps and of the refresh period.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Walks that may run at once, across all volumes and file systems.
  int walkers = 2;
  // Threads one walk reads directories with.
  int walkThreads = volstats::DiskUsageOptions{}.workers;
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

  // Computations waiting or running. For tests and inspection.
  size_t PendingJobs() const;

 private:
  void launchVolStatsRoutine(const std::string& volId, const std::string& volPath,
                             int64_t fsRateLimit);
  // The background step, run on the executor once the wait has passed.
  void computeDiskUsage(const std::string& fsId, const std::string& volId,
                        const std::string& volPath, std::stop_token stop);
  // Ends a job: clears its tracker entry and its file system's count (under mu_).
  void finishJobLocked(const std::string& fsId, const std::string& volId);

  const VolStatterOptions options_;

  // Guards the three maps below. Never held while waiting, walking or querying a file system.
  mutable std::shared_mutex mu_;
  std::map<std::string, volMetrics> volUsageCache_;
  std::set<std::string> volStatterJobTracker_;
  std::map<std::string, int64_t> fsRateLimiter_;  // entries stay once made

  std::mutex randomMu_;
  std::mt19937_64 random_;  // guarded by randomMu_

  // Last: destroyed first, so no computation outlives the state it writes to.
  volstats::DelayedExecutor executor_;
};

}  // namespace vellomir::volstats
