#include "pkg/volstats/vol_statter.h"

#include <errno.h>
#include <string.h>
#include <sys/statvfs.h>

#include "pkg/flags/go_syntax.h"
#include "pkg/log/log.h"
#include "pkg/metrics/instruments.h"
#include "pkg/util/posix.h"
#include "pkg/volstats/disk_usage.h"
#include "pkg/volume/volume_rules.h"

namespace vellomir::volstats {
namespace {

volMetrics Placeholder(const std::string& volPath, std::chrono::system_clock::time_point now) {
  volMetrics m{.volPath = volPath, .timeStamp = now, .volUsage = {}};
  csi::v1::VolumeUsage& usage = m.volUsage.emplace_back();
  usage.set_unit(csi::v1::VolumeUsage::UNKNOWN);
  return m;
}

struct FsInfo {
  int64_t available = 0;
  int64_t capacity = 0;
};

// Free space for unprivileged users and the size of the file system that holds `path`.
util::Result<FsInfo> fsInfo(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    int err = errno;
    return util::Failf("statfs {}: {}", path, util::ErrnoText(err));
  }
  return FsInfo{.available = static_cast<int64_t>(st.f_bavail * st.f_frsize),
                .capacity = static_cast<int64_t>(st.f_blocks * st.f_frsize)};
}

}  // namespace

VolStatterImpl::VolStatterImpl(VolStatterOptions options)
    : options_(std::move(options)), random_(std::random_device{}()), executor_(options_.walkers) {}

VolStatterImpl::~VolStatterImpl() = default;

util::Result<volMetrics> VolStatterImpl::computeVolumeMetrics(const std::string& volId,
                                                              const std::string& volPath,
                                                              double refreshRate,
                                                              int64_t fsRateLimit) {
  if (auto cached = retrieveFromCache(volId)) {
    std::chrono::duration<double, std::ratio<60>> age = options_.now() - cached->timeStamp;
    if (age.count() > refreshRate) launchVolStatsRoutine(volId, volPath, fsRateLimit);
    // An old result is served while its refresh is pending.
    return std::move(*cached);
  }
  VLOG(4, "Did not find volume metrics in cache for vol ID: {} , vol path: {}. Computing now!",
       volId, volPath);
  launchVolStatsRoutine(volId, volPath, fsRateLimit);
  LOG_WARNING(
      "Volume metrics computation is underway for Vol ID: {} and metrics are not available yet.",
      volId);
  return Placeholder(volPath, options_.now());
}

void VolStatterImpl::launchVolStatsRoutine(const std::string& volId, const std::string& volPath,
                                           int64_t fsRateLimit) {
  auto parsed = volume::parseVolumeId(volId);
  if (!parsed) {
    LOG_ERROR("Failed to launch Stat routine: Could not parse File System ID from volume Id - {}.",
              volId);
    return;
  }
  const std::string& fsId = parsed->fileSystemId;

  std::unique_lock lock(mu_);
  if (volStatterJobTracker_.contains(volId)) {
    VLOG(5, "Volume stats computation job is underway for volume Id : {}. Awaiting results", volId);
    return;
  }
  // The first computation of a file system is always admitted, whatever the limit says.
  auto [limiter, first] = fsRateLimiter_.try_emplace(fsId, 0);
  if (!first && limiter->second >= fsRateLimit) {
    metrics::VolumeStatsJobsRefused().Inc();
    VLOG(5,
         "Too many stat routines are running against FS : {}. Retry stat for volume Id: {} later",
         fsId, volId);
    return;
  }
  ++limiter->second;
  volStatterJobTracker_.insert(volId);

  std::chrono::nanoseconds wait;
  {
    std::lock_guard randomLock(randomMu_);
    double r = std::uniform_real_distribution<double>(0, 1)(random_);
    wait = options_.jitter +
           std::chrono::nanoseconds(static_cast<int64_t>(2 * r * options_.jitter.count()));
  }
  VLOG(5, "Compute Volume Metrics invoked for Vol ID: {}, Sleeping for {} before execution", volId,
       flags::FormatDuration(wait));
  metrics::VolumeStatsJobsQueued().Add(1);
  executor_.RunAfter(wait, [this, fsId, volId, volPath](std::stop_token stop) {
    metrics::VolumeStatsJobsQueued().Add(-1);
    metrics::VolumeStatsJobsRunning().Add(1);
    computeDiskUsage(fsId, volId, volPath, stop);
    metrics::VolumeStatsJobsRunning().Add(-1);
  });
}

void VolStatterImpl::computeDiskUsage(const std::string& fsId, const std::string& volId,
                                      const std::string& volPath, std::stop_token stop) {
  const auto walkStart = std::chrono::steady_clock::now();
  auto used = volstats::DiskUsage(volPath, {.workers = options_.walkThreads, .stop = stop});
  metrics::VolumeStatsWalkDuration().Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - walkStart).count());
  if (!used) {
    LOG_ERROR("Failed to compute volume usage on path {}: {}", volPath, used.error());
    std::unique_lock lock(mu_);
    finishJobLocked(fsId, volId);
    return;
  }
  auto info = fsInfo(volPath);
  if (!info) {
    LOG_ERROR("Failed to fetch FsInfo on volume path {}: {}", volPath, info.error());
    std::unique_lock lock(mu_);
    finishJobLocked(fsId, volId);
    return;
  }

  volMetrics measured{.volPath = volPath, .timeStamp = options_.now(), .volUsage = {}};
  csi::v1::VolumeUsage& usage = measured.volUsage.emplace_back();
  usage.set_unit(csi::v1::VolumeUsage::BYTES);
  usage.set_available(info->available);
  usage.set_total(info->capacity);
  usage.set_used(*used);

  std::unique_lock lock(mu_);
  volUsageCache_[volId] = std::move(measured);
  finishJobLocked(fsId, volId);
}

void VolStatterImpl::finishJobLocked(const std::string& fsId, const std::string& volId) {
  volStatterJobTracker_.erase(volId);
  if (auto it = fsRateLimiter_.find(fsId); it != fsRateLimiter_.end() && it->second > 0) {
    --it->second;
  }
}

void VolStatterImpl::removeFromCache(const std::string& volId) {
  std::unique_lock lock(mu_);
  volUsageCache_.erase(volId);
}

std::optional<volMetrics> VolStatterImpl::retrieveFromCache(const std::string& volId) {
  std::shared_lock lock(mu_);
  auto it = volUsageCache_.find(volId);
  if (it == volUsageCache_.end()) return std::nullopt;
  return it->second;
}

size_t VolStatterImpl::PendingJobs() const {
  std::shared_lock lock(mu_);
  return volStatterJobTracker_.size();
}

}  // namespace vellomir::volstats
