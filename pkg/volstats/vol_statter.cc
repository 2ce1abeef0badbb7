#include "pkg/volstats/vol_statter.h"

#include <malloc.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <set>
#include <shared_mutex>
#include <stop_token>

#include "pkg/flags/go_syntax.h"
#include "pkg/log/log.h"
#include "pkg/metrics/instruments.h"
#include "pkg/util/posix.h"
#include "pkg/volume/volume_rules.h"

namespace vellomir::volstats {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After a walk of this many entries the memory it freed is handed back to the system, so an
// idle node plugin returns to its idle size. Smaller walks free too little to be worth it.
constexpr uint64_t kTrimAfterEntries = 20'000;

volMetrics Placeholder(const std::string& volPath, std::chrono::system_clock::time_point now) {
  volMetrics m{.volPath = volPath, .timeStamp = now, .volUsage = {}};
  csi::v1::VolumeUsage& usage = m.volUsage.emplace_back();
  usage.set_unit(csi::v1::VolumeUsage::UNKNOWN);
  return m;
}

}  // namespace

util::Result<FsStats> FsStatsOf(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    int err = errno;
    return util::Failf("statfs {}: {}", path, util::ErrnoText(err));
  }
  return FsStats{.available = static_cast<int64_t>(st.f_bavail * st.f_frsize),
                 .capacity = static_cast<int64_t>(st.f_blocks * st.f_frsize)};
}

struct VolStatterImpl::Job {
  std::string fsId;
  std::string volId;
  std::string volPath;
  int64_t limit = 0;
};

struct VolStatterImpl::State {
  explicit State(VolStatterOptions o) : options(std::move(o)) {}

  // A walk running, by volume ID.
  struct Walk {
    std::string volPath;
    std::stop_source stop;
    std::shared_ptr<std::atomic<uint64_t>> progress = std::make_shared<std::atomic<uint64_t>>(0);
    uint64_t seen = 0;  // progress at the last stall check
    SteadyClock::time_point lastProgress = SteadyClock::now();
    bool givenUp = false;
  };
  // The walks of one file system: running ones hold a slot, due ones wait for a slot.
  struct Lane {
    int64_t running = 0;
    std::deque<Job> waiting;
  };

  const VolStatterOptions options;

  // Guards everything below. Never held while waiting, walking or querying a file system.
  mutable std::shared_mutex mu;
  std::map<std::string, volMetrics> volUsageCache;
  std::set<std::string> volStatterJobTracker;  // computations waiting or running
  std::map<std::string, Lane> fsLanes;         // by file system ID; entries stay once made
  std::map<std::string, Walk> walks;
  std::map<std::string, SteadyClock::time_point> reportedStalls;  // by path, as last told
  int64_t queued = 0;  // jobs waiting (for their time or a slot), as the gauge counts them
  bool stallCheckScheduled = false;
  bool closed = false;

  // Starts a running walk's record; with mu held.
  void Register(const Job& job) {
    walks[job.volId].volPath = job.volPath;
    --queued;
    metrics::VolumeStatsJobsQueued().Add(-1);
    metrics::VolumeStatsJobsRunning().Add(1);
  }

  // Walks `job` and then the jobs that queue on its file system's slot, until none is left.
  static void RunWalks(std::shared_ptr<State> state, Job job);
  // One job's walk and statfs; stores the result.
  static void Measure(State& state, const Job& job);
};

VolStatterImpl::VolStatterImpl(VolStatterOptions options)
    : state_(std::make_shared<State>(std::move(options))),
      random_(std::random_device{}()),
      health_(state_->options.health, pool_),
      timers_(1) {}

VolStatterImpl::~VolStatterImpl() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  // Walks end at their next entry; a walk blocked on a hung file system is left to finish.
  for (auto& [volId, walk] : state_->walks) walk.stop.request_stop();
  for (auto& [fsId, lane] : state_->fsLanes) lane.waiting.clear();
  metrics::VolumeStatsJobsQueued().Add(-state_->queued);
  state_->queued = 0;
}

util::Result<volMetrics> VolStatterImpl::computeVolumeMetrics(const std::string& volId,
                                                              const std::string& volPath,
                                                              double refreshRate,
                                                              int64_t fsRateLimit) {
  if (auto cached = retrieveFromCache(volId)) {
    std::chrono::duration<double, std::ratio<60>> age = state_->options.now() - cached->timeStamp;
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
  return Placeholder(volPath, state_->options.now());
}

void VolStatterImpl::launchVolStatsRoutine(const std::string& volId, const std::string& volPath,
                                           int64_t fsRateLimit) {
  auto parsed = volume::parseVolumeId(volId);
  if (!parsed) {
    LOG_ERROR("Failed to launch Stat routine: Could not parse File System ID from volume Id - {}.",
              volId);
    return;
  }

  std::unique_lock lock(state_->mu);
  if (state_->closed) return;
  if (state_->volStatterJobTracker.contains(volId)) {
    VLOG(5, "Volume stats computation job is underway for volume Id : {}. Awaiting results", volId);
    return;
  }
  // Every volume gets its computation; the file system's limit applies when the wait is over.
  state_->volStatterJobTracker.insert(volId);
  ++state_->queued;
  metrics::VolumeStatsJobsQueued().Add(1);

  std::chrono::nanoseconds wait;
  {
    std::lock_guard randomLock(randomMu_);
    const double r = std::uniform_real_distribution<double>(0, 1)(random_);
    const auto jitter = state_->options.jitter;
    wait = jitter + std::chrono::nanoseconds(static_cast<int64_t>(2 * r * jitter.count()));
  }
  VLOG(5, "Compute Volume Metrics invoked for Vol ID: {}, Sleeping for {} before execution", volId,
       flags::FormatDuration(wait));
  Job job{.fsId = parsed->fileSystemId, .volId = volId, .volPath = volPath, .limit = fsRateLimit};
  timers_.RunAfter(wait, [this, job = std::move(job)](std::stop_token) mutable {
    startWhenSlotFree(std::move(job));
  });
}

void VolStatterImpl::startWhenSlotFree(Job job) {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return;
  State::Lane& lane = state_->fsLanes[job.fsId];
  // The first walk of a file system always runs, whatever the limit says.
  if (lane.running > 0 && lane.running >= job.limit) {
    metrics::VolumeStatsJobsRefused().Inc();
    VLOG(5,
         "Too many stat routines are running against FS : {}. Stat for volume Id: {} waits for "
         "one to end",
         job.fsId, job.volId);
    lane.waiting.push_back(std::move(job));
    return;
  }
  ++lane.running;
  state_->Register(job);
  ensureStallCheckLocked();
  const std::string volId = job.volId;
  if (!pool_.Run([state = state_, job] { State::RunWalks(state, job); })) {
    LOG_ERROR("Failed to compute volume usage on path {}: no thread to walk it on", job.volPath);
    --lane.running;
    state_->walks.erase(volId);
    state_->volStatterJobTracker.erase(volId);
    metrics::VolumeStatsJobsRunning().Add(-1);
  }
}

void VolStatterImpl::State::RunWalks(std::shared_ptr<State> state, Job job) {
  while (true) {
    Measure(*state, job);
    std::unique_lock lock(state->mu);
    state->walks.erase(job.volId);
    state->volStatterJobTracker.erase(job.volId);
    metrics::VolumeStatsJobsRunning().Add(-1);
    Lane& lane = state->fsLanes[job.fsId];
    if (state->closed || lane.waiting.empty()) {
      if (lane.running > 0) --lane.running;
      return;
    }
    // The slot passes to the next job of the file system, in the same step, so that the
    // stall check never sees the lane without a walk in between.
    job = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    state->Register(job);
  }
}

void VolStatterImpl::State::Measure(State& state, const Job& job) {
  std::stop_token stop;
  std::shared_ptr<std::atomic<uint64_t>> progress;
  {
    std::shared_lock lock(state.mu);
    const Walk& walk = state.walks.at(job.volId);
    stop = walk.stop.get_token();
    progress = walk.progress;
  }
  const VolStatterOptions& options = state.options;
  const auto walkStart = SteadyClock::now();
  auto used = options.walk(
      job.volPath, {.workers = options.walkThreads, .stop = stop, .progress = progress.get()});
  metrics::VolumeStatsWalkDuration().Observe(
      std::chrono::duration<double>(SteadyClock::now() - walkStart).count());
  // What a large walk freed (names, hard-link tables, its threads' arenas) goes back to the
  // system now rather than staying in the allocator's free lists.
  if (progress->load(std::memory_order_relaxed) >= kTrimAfterEntries) ::malloc_trim(0);
  if (!used) {
    if (stop.stop_requested()) {  // given up (already logged) or the driver is stopping
      VLOG(4, "Usage walk of {} ended: {}", job.volPath, used.error());
    } else {
      LOG_ERROR("Failed to compute volume usage on path {}: {}", job.volPath, used.error());
    }
    return;
  }
  auto info = options.statfs(job.volPath);
  if (!info) {
    LOG_ERROR("Failed to fetch FsInfo on volume path {}: {}", job.volPath, info.error());
    return;
  }

  volMetrics measured{.volPath = job.volPath, .timeStamp = options.now(), .volUsage = {}};
  csi::v1::VolumeUsage& usage = measured.volUsage.emplace_back();
  usage.set_unit(csi::v1::VolumeUsage::BYTES);
  usage.set_available(info->available);
  usage.set_total(info->capacity);
  usage.set_used(*used);

  std::unique_lock lock(state.mu);
  state.volUsageCache[job.volId] = std::move(measured);
}

void VolStatterImpl::ensureStallCheckLocked() {
  if (state_->stallCheckScheduled) return;
  state_->stallCheckScheduled = true;
  const auto period = std::max(state_->options.walkStallBudget / 4, std::chrono::milliseconds(10));
  timers_.RunAfter(period, [this](std::stop_token) { checkStalls(); });
}

void VolStatterImpl::checkStalls() {
  std::vector<std::pair<std::string, std::optional<SteadyClock::time_point>>> changes;
  {
    std::unique_lock lock(state_->mu);
    state_->stallCheckScheduled = false;
    const SteadyClock::time_point now = SteadyClock::now();
    std::map<std::string, SteadyClock::time_point> stalled;
    for (auto& [volId, walk] : state_->walks) {
      const uint64_t progress = walk.progress->load(std::memory_order_relaxed);
      if (progress != walk.seen) {
        walk.seen = progress;
        walk.lastProgress = now;
      } else if (!walk.givenUp && now - walk.lastProgress >= state_->options.walkStallBudget) {
        walk.givenUp = true;
        walk.stop.request_stop();
        metrics::VolumeStatsWalksGivenUp().Inc();
        LOG_WARNING(
            "Gave up the usage walk of volume {} at {}: it made no progress for {}; its file "
            "system slot is freed when the walk returns",
            volId, walk.volPath, flags::FormatDuration(now - walk.lastProgress));
      }
      if (walk.givenUp) stalled[walk.volPath] = walk.lastProgress;
    }
    for (const auto& [path, since] : stalled) {
      if (!state_->reportedStalls.contains(path)) changes.emplace_back(path, since);
    }
    for (const auto& [path, since] : state_->reportedStalls) {
      if (!stalled.contains(path)) changes.emplace_back(path, std::nullopt);
    }
    state_->reportedStalls = std::move(stalled);
    if (!state_->closed && !state_->walks.empty()) ensureStallCheckLocked();
  }
  // The health checks take their own lock: told after ours is released.
  for (const auto& [path, since] : changes) {
    if (since) {
      health_.ReportStalled(path, *since);
    } else {
      health_.ClearStalled(path);
    }
  }
}

void VolStatterImpl::removeFromCache(const std::string& volId) {
  {
    std::unique_lock lock(state_->mu);
    state_->volUsageCache.erase(volId);
  }
  health_.Forget(volId);
}

std::optional<volMetrics> VolStatterImpl::retrieveFromCache(const std::string& volId) {
  std::shared_lock lock(state_->mu);
  auto it = state_->volUsageCache.find(volId);
  if (it == state_->volUsageCache.end()) return std::nullopt;
  return it->second;
}

PathHealth VolStatterImpl::volumeCondition(const std::string& volId, const std::string& volPath) {
  return health_.Condition(volId, volPath);
}

bool VolStatterImpl::conditionKnown(const std::string& volPath) {
  return health_.Answered(volPath);
}

size_t VolStatterImpl::PendingJobs() const {
  std::shared_lock lock(state_->mu);
  return state_->volStatterJobTracker.size();
}

size_t VolStatterImpl::RunningWalks() const {
  std::shared_lock lock(state_->mu);
  return state_->walks.size();
}

}  // namespace vellomir::volstats
