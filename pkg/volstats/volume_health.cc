#include "pkg/volstats/volume_health.h"

#include <stdlib.h>

#include <climits>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/metrics/instruments.h"

namespace vellomir::volstats {
namespace {

using Clock = std::chrono::steady_clock;

// Background checks running at once before the next due one waits a little. Checks that have
// hung do not count, so a dead file system never holds back the others; this only keeps a
// node whose volumes all fall due together from starting a thread for each.
constexpr int kParallelChecks = 8;
constexpr auto kBusyRetry = std::chrono::milliseconds(20);
// Checks due this close together start together, so a node with many volumes wakes the
// scheduler once for several.
constexpr auto kCoalesce = std::chrono::milliseconds(100);

// A mount table read this recently serves the background checks; a path asked about for the
// first time gets a table read after the call arrived, so a mount just made is in it.
constexpr auto kMountTableMaxAge = std::chrono::seconds(1);

// One read of the mount table.
struct Table {
  MountPointSet points;
  std::unordered_map<std::string, std::string> mounts;  // mount point: the mount in sight
};

std::string Normal(const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// The identity of the mount in sight at `path` ("" for none); unknown without a table. Only the
// directory above the path is resolved (the table names resolved paths): the mount point itself
// is never looked at, so this does not wait for its file system.
std::optional<std::string> MountAt(const Table* table, const std::string& path) {
  if (table == nullptr) return std::nullopt;
  const std::string normal = Normal(path);
  if (auto it = table->mounts.find(normal); it != table->mounts.end()) return it->second;
  const size_t slash = normal.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  char resolved[PATH_MAX];
  if (::realpath(normal.substr(0, slash).c_str(), resolved) == nullptr) return std::string();
  if (auto it = table->mounts.find(std::string(resolved) + normal.substr(slash));
      it != table->mounts.end()) {
    return it->second;
  }
  return std::string();
}

// Whether `inSight`, the mount MountAt finds at a path, is another mount than `known`, the one an
// answer or a check is about. Not knowing either is not taken for a change.
bool AnotherMount(const std::optional<std::string>& inSight,
                  const std::optional<std::string>& known) {
  return inSight && known && *inSight != *known;
}

}  // namespace

struct VolumeHealth::Core : std::enable_shared_from_this<Core> {
  struct Entry {
    std::string volId;
    Clock::time_point lastAsked;
    // The next check when none is running; while one hangs, the next look for a new mount.
    Clock::time_point due;
    std::optional<PathHealth> result;  // what the last check found
    std::optional<Clock::time_point> checkingSince;
    bool checkCountedHung = false;  // the running check no longer counts as one in progress
    // The mount the last result or the running check is about; unknown without a table.
    std::optional<std::string> mount;
    uint64_t check = 0;  // the running check; one left behind for a new mount ends unheard
    std::optional<Clock::time_point> stalledSince;
    bool forgotten = false;  // dropped when its running check ends
    bool countedAbnormal = false;
    std::optional<Clock::time_point> planned;  // its key in Core::schedule
  };

  explicit Core(VolumeHealthOptions o) : options(std::move(o)), random(std::random_device{}()) {}

  const VolumeHealthOptions options;

  mutable std::mutex mu;
  std::condition_variable_any scheduleChangedCv;  // the scheduler waits on it
  std::condition_variable answeredCv;             // first callers of a path wait on it
  int answerWaiters = 0;                          // guarded by mu
  std::map<std::string, Entry> entries;           // guarded by mu, by path
  std::set<std::pair<Clock::time_point, std::string>> schedule;  // guarded by mu
  bool scheduleChanged = false;                                  // guarded by mu
  int freshChecks = 0;         // running checks not yet hung; guarded by mu
  uint64_t checksStarted = 0;  // guarded by mu
  int64_t abnormal = 0;        // entries counted in the gauge; guarded by mu
  bool closed = false;         // guarded by mu
  std::mt19937_64 random;      // guarded by mu

  std::mutex tableMu;  // held while the table is read, so concurrent checks share one read
  std::shared_ptr<const Table> table;  // guarded by tableMu
  Clock::time_point tableReadAt;       // guarded by tableMu
  bool tableWarned = false;            // guarded by tableMu

  PathHealth Derive(const Entry& e, Clock::time_point now) const {
    // A slow answer is no fault: only one slower than the hung threshold is.
    if (e.checkingSince && now - *e.checkingSince >= options.hungAfter) {
      return {PathHealth::State::kAbnormal, NotAnsweredMessage(now - *e.checkingSince)};
    }
    if (!e.result) return {PathHealth::State::kNormal, kNotCheckedYetMessage};
    if (e.result->state == PathHealth::State::kNormal && e.stalledSince) {
      return {PathHealth::State::kAbnormal, NotAnsweredMessage(now - *e.stalledSince)};
    }
    return *e.result;
  }

  // Keeps the gauge in step with what the entry now reads as.
  void Refresh(Entry& e, Clock::time_point now) {
    const bool isAbnormal = Derive(e, now).state == PathHealth::State::kAbnormal;
    if (isAbnormal == e.countedAbnormal) return;
    e.countedAbnormal = isAbnormal;
    abnormal += isAbnormal ? 1 : -1;
    metrics::VolumesAbnormal().Add(isAbnormal ? 1 : -1);
  }

  // Puts the entry's next event on the schedule: its hung deadline while a check runs, else
  // its next check or the time it is forgotten, whichever comes first.
  void Plan(const std::string& path, Entry& e) {
    if (e.planned) schedule.erase({*e.planned, path});
    e.planned.reset();
    if (e.checkingSince) {
      // Once hung, the next look for a new mount.
      e.planned = e.checkCountedHung ? e.due : *e.checkingSince + options.hungAfter;
    } else {
      e.planned = std::min(e.due, e.lastAsked + options.forgetAfter);
    }
    auto [it, inserted] = schedule.emplace(*e.planned, path);
    if (it == schedule.begin()) {
      scheduleChanged = true;
      scheduleChangedCv.notify_one();
    }
  }

  void Erase(std::map<std::string, Entry>::iterator it) {
    if (it->second.countedAbnormal) {
      --abnormal;
      metrics::VolumesAbnormal().Add(-1);
    }
    if (it->second.planned) schedule.erase({*it->second.planned, it->first});
    entries.erase(it);
  }

  Clock::time_point NextDue(Clock::time_point now) {
    const double factor = std::uniform_real_distribution<double>(0.8, 1.2)(random);
    return now + std::chrono::duration_cast<Clock::duration>(options.interval * factor);
  }

  // The mount table, read at or after `notBefore`; nullptr when it is not known.
  std::shared_ptr<const Table> Mounts(Clock::time_point notBefore) {
    if (!options.mountPoints) return nullptr;
    std::lock_guard lock(tableMu);
    if (table && tableReadAt >= notBefore) return table;
    const Clock::time_point start = Clock::now();
    auto points = options.mountPoints();
    if (!points) {
      if (!tableWarned) {
        LOG_WARNING("Volume health: cannot read the mount table, not checking mounts: {}",
                    points.error());
        tableWarned = true;
      }
      return nullptr;
    }
    auto read = std::make_shared<Table>();
    for (MountedPath& point : *points) {
      read->points.insert(point.path);
      read->mounts.insert_or_assign(std::move(point.path), std::move(point.mount));  // last wins
    }
    table = std::move(read);
    tableReadAt = start;
    return table;
  }

  // Starts a check of `path` (where `mount` stands) on `pool`, with a mount table read at or
  // after `tableNotBefore`. Called with mu held: the pool takes only its own lock.
  void StartCheck(BlockingCallPool& pool, const std::string& path, Entry& e, Clock::time_point now,
                  Clock::time_point tableNotBefore, std::optional<std::string> mount) {
    e.checkingSince = now;
    e.checkCountedHung = false;
    e.mount = std::move(mount);
    e.check = ++checksStarted;
    ++freshChecks;
    const bool started =
        pool.Run([core = shared_from_this(), path, tableNotBefore, check = e.check] {
          PathHealth result;
          try {
            result = core->options.check(path, [&]() -> std::shared_ptr<const MountPointSet> {
              auto table = core->Mounts(tableNotBefore);
              if (table == nullptr) return nullptr;
              return {table, &table->points};
            });
          } catch (const std::exception& ex) {
            result = {PathHealth::State::kError, fmt::format("check {}: {}", path, ex.what())};
          }
          core->Finish(path, check, std::move(result));
        });
    if (!started) {
      // No thread for it now; the next round tries again.
      LOG_WARNING("Volume health: could not start a check of {}", path);
      --freshChecks;
      e.checkingSince.reset();
      e.check = 0;
      e.due = now + options.interval;
    }
  }

  // Another mount than the one checked stands at `path` now: what was found about the old one
  // no longer says anything, and a check still waiting on it is left to end unheard (it holds
  // a thread of the pool, not the path). Called with mu held.
  void Remounted(BlockingCallPool& pool, const std::string& path, Entry& e, Clock::time_point now,
                 Clock::time_point tableNotBefore, const std::string& mount) {
    LOG_INFO("Volume {} at {}: another mount stands there now; checking it", e.volId, path);
    if (e.checkingSince && !e.checkCountedHung) --freshChecks;
    e.checkingSince.reset();
    e.checkCountedHung = false;
    e.result.reset();
    e.stalledSince.reset();  // a walk given up on the old mount says nothing of the new one
    StartCheck(pool, path, e, now, tableNotBefore, mount);
    Refresh(e, now);
  }

  // A check ended with `result`.
  void Finish(const std::string& path, uint64_t check, PathHealth result) {
    std::lock_guard lock(mu);
    if (closed) return;
    auto it = entries.find(path);
    if (it == entries.end()) return;
    Entry& e = it->second;
    if (e.check != check) return;  // left behind for a new mount
    e.check = 0;
    const bool wasHung = e.checkCountedHung;
    if (!wasHung) --freshChecks;
    e.checkingSince.reset();
    e.checkCountedHung = false;
    if (e.forgotten) {
      Erase(it);
      return;
    }
    const Clock::time_point now = Clock::now();
    if (result.state == PathHealth::State::kAbnormal &&
        (!e.result || e.result->message != result.message)) {
      LOG_WARNING("Volume {} at {} is abnormal: {}", e.volId, path, result.message);
    } else if (result.state == PathHealth::State::kNormal &&
               (wasHung || (e.result && e.result->state == PathHealth::State::kAbnormal))) {
      LOG_INFO("Volume {} at {} is normal again", e.volId, path);
    }
    e.result = std::move(result);
    e.due = NextDue(now);
    Refresh(e, now);
    Plan(path, e);
    if (answerWaiters > 0) answeredCv.notify_all();
  }
};

VolumeHealth::VolumeHealth(VolumeHealthOptions options, BlockingCallPool& pool)
    : core_(std::make_shared<Core>(std::move(options))), pool_(pool) {}

VolumeHealth::~VolumeHealth() {
  if (scheduler_.joinable()) {
    scheduler_.request_stop();
    scheduler_.join();
  }
  std::lock_guard lock(core_->mu);
  core_->closed = true;
  metrics::VolumesAbnormal().Add(-core_->abnormal);
  core_->abnormal = 0;
}

PathHealth VolumeHealth::Condition(const std::string& volId, const std::string& volPath) {
  std::call_once(schedulerStarted_, [this] {
    scheduler_ = std::jthread([this](std::stop_token stop) { Schedule(stop); });
  });
  const Clock::time_point arrived = Clock::now();
  // Read before the lock: which mount stands at the path now. A path asked about for the first
  // time gets a table read after the call arrived, so a mount made just before is in it.
  const bool known = [&] {
    std::lock_guard lock(core_->mu);
    return core_->entries.contains(volPath);
  }();
  const Clock::time_point tableNotBefore = known ? arrived - kMountTableMaxAge : arrived;
  const auto table = core_->Mounts(tableNotBefore);
  const std::optional<std::string> mount = MountAt(table.get(), volPath);

  std::unique_lock lock(core_->mu);
  Clock::time_point now = Clock::now();
  auto [it, inserted] = core_->entries.try_emplace(volPath);
  auto& e = it->second;
  e.volId = volId;
  e.lastAsked = now;
  e.forgotten = false;
  if (!e.result && !e.checkingSince) {
    core_->StartCheck(pool_, volPath, e, now, tableNotBefore, mount);
  } else if (AnotherMount(mount, e.mount)) {
    core_->Remounted(pool_, volPath, e, now, tableNotBefore, *mount);
  }
  core_->Plan(volPath, e);

  if (!e.result) {
    ++core_->answerWaiters;
    core_->answeredCv.wait_until(lock, now + core_->options.firstAnswerWait, [&] {
      auto found = core_->entries.find(volPath);
      return found == core_->entries.end() || found->second.result.has_value();
    });
    --core_->answerWaiters;
  }
  now = Clock::now();
  it = core_->entries.find(volPath);
  if (it == core_->entries.end()) {  // forgotten meanwhile: its volume was unpublished
    return {PathHealth::State::kAbnormal, "not checked: the volume was unpublished"};
  }
  PathHealth health = core_->Derive(it->second, now);
  // A missing path is answered, not remembered: it may be created and published later.
  if (health.state == PathHealth::State::kMissing && !it->second.checkingSince) core_->Erase(it);
  return health;
}

void VolumeHealth::ReportStalled(const std::string& volPath, Clock::time_point since) {
  std::lock_guard lock(core_->mu);
  auto it = core_->entries.find(volPath);
  if (it == core_->entries.end()) return;
  it->second.stalledSince = since;
  core_->Refresh(it->second, Clock::now());
}

void VolumeHealth::ClearStalled(const std::string& volPath) {
  std::lock_guard lock(core_->mu);
  auto it = core_->entries.find(volPath);
  if (it == core_->entries.end()) return;
  it->second.stalledSince.reset();
  core_->Refresh(it->second, Clock::now());
}

void VolumeHealth::Forget(const std::string& volId) {
  std::lock_guard lock(core_->mu);
  for (auto it = core_->entries.begin(); it != core_->entries.end();) {
    auto next = std::next(it);
    if (it->second.volId == volId) {
      if (it->second.checkingSince) {
        it->second.forgotten = true;
      } else {
        core_->Erase(it);
      }
    }
    it = next;
  }
}

bool VolumeHealth::Answered(const std::string& volPath) const {
  std::optional<std::string> answeredMount;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->entries.find(volPath);
    if (it == core_->entries.end() || !it->second.result) return false;
    answeredMount = it->second.mount;
  }
  // Another mount at the path makes Condition drop the answer and wait for the new mount's
  // first check, as it would for a path never asked about.
  const auto table = core_->Mounts(Clock::now() - kMountTableMaxAge);
  const std::optional<std::string> mount = MountAt(table.get(), volPath);
  return !AnotherMount(mount, answeredMount);
}

size_t VolumeHealth::Paths() const {
  std::lock_guard lock(core_->mu);
  return core_->entries.size();
}

void VolumeHealth::Schedule(std::stop_token stop) {
  Core& core = *core_;
  std::unique_lock lock(core.mu);
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point horizon = now + kCoalesce;
    // What is due now, and checks due a little later, which start with them to save a wake-up.
    std::vector<std::string> ready;
    for (auto it = core.schedule.begin(); it != core.schedule.end() && it->first <= horizon; ++it) {
      auto found = core.entries.find(it->second);
      if (it->first <= now || (found != core.entries.end() && !found->second.checkingSince &&
                               found->second.due <= horizon)) {
        ready.push_back(it->second);
      }
    }
    // The table, for the mount each check is about, read without the lock held.
    std::shared_ptr<const Table> table;
    if (!ready.empty() && core.options.mountPoints) {
      lock.unlock();
      table = core.Mounts(now - kMountTableMaxAge);
      lock.lock();
    }
    for (const std::string& path : ready) {
      auto it = core.entries.find(path);
      if (it == core.entries.end()) continue;
      auto& e = it->second;
      if (e.checkingSince) {
        if (!e.checkCountedHung && now >= *e.checkingSince + core.options.hungAfter) {
          // Its hung deadline: the check no longer counts as one in progress.
          e.checkCountedHung = true;
          --core.freshChecks;
          e.due = now + core.options.interval;
          LOG_WARNING("Volume {} at {} is abnormal: {}", e.volId, path,
                      NotAnsweredMessage(now - *e.checkingSince));
        } else if (e.checkCountedHung && e.due <= now) {
          // Still hung: has another mount taken the place of the one it waits on?
          const std::optional<std::string> mount = MountAt(table.get(), path);
          if (AnotherMount(mount, e.mount)) {
            core.Remounted(pool_, path, e, now, now - kMountTableMaxAge, *mount);
          } else {
            e.due = now + core.options.interval;
          }
        }
      } else if (now >= e.lastAsked + core.options.forgetAfter) {
        core.Erase(it);
        continue;
      } else if (e.due <= horizon) {
        if (core.freshChecks >= kParallelChecks) {
          e.due = now + kBusyRetry;
        } else {
          core.StartCheck(pool_, path, e, now, now - kMountTableMaxAge, MountAt(table.get(), path));
        }
      }
      core.Refresh(e, now);
      core.Plan(path, e);
    }
    core.scheduleChanged = false;
    auto woken = [&] { return core.scheduleChanged; };
    if (core.schedule.empty()) {
      core.scheduleChangedCv.wait(lock, stop, woken);
    } else {
      const Clock::time_point next = core.schedule.begin()->first;
      core.scheduleChangedCv.wait_until(lock, stop, next, woken);
    }
  }
}

}  // namespace vellomir::volstats
