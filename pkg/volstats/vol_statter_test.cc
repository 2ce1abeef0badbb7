// The usage cache with real walks of small trees, a shortened wait and a clock the test moves.
#include "pkg/volstats/vol_statter.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/log/testing.h"
#include "pkg/metrics/instruments.h"
#include "pkg/volstats/disk_usage.h"
#include "test/support/eventually.h"
#include "test/support/temp_dir.h"

namespace vellomir::volstats {
namespace {

using test::Eventually;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kRefreshMinutes = 240;

// Threads of this process.
int ThreadCount() {
  int threads = 0;
  for (auto& entry : fs::directory_iterator("/proc/self/task")) threads += entry.exists() ? 1 : 0;
  return threads;
}

class VolStatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousVerbosity_ = log::SetVerbosityForTesting(5);
    fs::create_directories(volume_ + "/sub");
    std::ofstream(volume_ + "/sub/data") << std::string(100000, 'x');
  }
  void TearDown() override { log::SetVerbosityForTesting(previousVerbosity_); }

  // A cache whose computations wait `jitter` to 3 * `jitter`, on the test's clock, with real
  // walks unless `options` brings others.
  std::unique_ptr<VolStatterImpl> NewStatter(std::chrono::nanoseconds jitter,
                                             VolStatterOptions options = {}) {
    options.jitter = jitter;
    options.now = [this] { return now_.load(); };
    options.walkThreads = 4;
    return std::make_unique<VolStatterImpl>(std::move(options));
  }

  // Whether no computation is waiting or running, within `within`.
  static bool Settled(VolStatterImpl& statter, std::chrono::milliseconds within = 10s) {
    return Eventually([&] { return statter.PendingJobs() == 0; }, within);
  }

  // Real walks that the test counts, and holds back while `held` is set.
  struct RealWalks {
    std::mutex mu;
    std::condition_variable changed;
    bool held = false;
    int started = 0;

    void Hold() {
      std::lock_guard lock(mu);
      held = true;
    }
    void Release() {
      std::lock_guard lock(mu);
      held = false;
      changed.notify_all();
    }
    int Started() {
      std::lock_guard lock(mu);
      return started;
    }
  };
  VolStatterOptions WithRealWalks() {
    VolStatterOptions options;
    options.walk = [walks = realWalks_](const std::string& path, const DiskUsageOptions& o) {
      {
        std::unique_lock lock(walks->mu);
        ++walks->started;
        walks->changed.wait(lock, [&] { return !walks->held; });
      }
      return DiskUsage(path, o);
    };
    return options;
  }
  // Shared with walks that may still run after a test's last assertion.
  std::shared_ptr<RealWalks> realWalks_ = std::make_shared<RealWalks>();

  static void ExpectPlaceholder(const volMetrics& m, const std::string& path) {
    ASSERT_EQ(m.volUsage.size(), 1u);
    EXPECT_EQ(m.volUsage[0].unit(), csi::v1::VolumeUsage::UNKNOWN);
    EXPECT_EQ(m.volUsage[0].used(), 0);
    EXPECT_EQ(m.volUsage[0].available(), 0);
    EXPECT_EQ(m.volUsage[0].total(), 0);
    EXPECT_EQ(m.volPath, path);
  }

  test::TempDir dir_;
  std::string volume_ = dir_.path() + "/volume";
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::now()};
  int previousVerbosity_ = 0;
};

// First a placeholder and one job (a second call waits for the same job), then the measured
// figures: the walk's bytes and the file system's free and total space.
TEST_F(VolStatterTest, PlaceholderUntilMeasuredThenCachedFigures) {
  realWalks_->Hold();  // the job cannot end before the second call, however slow the machine
  auto statter = NewStatter(1ms, WithRealWalks());
  auto first = statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5);
  ASSERT_TRUE(first);
  ExpectPlaceholder(*first, volume_);
  EXPECT_EQ(statter->PendingJobs(), 1u);
  auto second = statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5);
  ASSERT_TRUE(second);
  ExpectPlaceholder(*second, volume_);
  EXPECT_EQ(statter->PendingJobs(), 1u) << "the second call waits for the same job";

  realWalks_->Release();
  ASSERT_TRUE(Settled(*statter));
  EXPECT_EQ(realWalks_->Started(), 1);
  auto measured = statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5);
  ASSERT_TRUE(measured);
  ASSERT_EQ(measured->volUsage.size(), 1u);
  const csi::v1::VolumeUsage& usage = measured->volUsage[0];
  EXPECT_EQ(usage.unit(), csi::v1::VolumeUsage::BYTES);
  auto used = volstats::DiskUsageSequential(volume_);
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(usage.used(), *used);
  EXPECT_GE(usage.used(), 100000);
  struct statvfs st;
  ASSERT_EQ(::statvfs(volume_.c_str(), &st), 0);
  EXPECT_EQ(usage.total(), static_cast<int64_t>(st.f_blocks * st.f_frsize));
  EXPECT_GT(usage.available(), 0);
  EXPECT_EQ(statter->PendingJobs(), 0u);  // no new job within the refresh period
}

// The entry is refreshed only once it is strictly older than the period; the old figures are
// served meanwhile.
TEST_F(VolStatterTest, RefreshesOnlyAfterThePeriod) {
  auto statter = NewStatter(1ms, WithRealWalks());
  ASSERT_TRUE(statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5));
  ASSERT_TRUE(Settled(*statter));
  auto measuredAt = statter->retrieveFromCache("fs-1::fsap-1");
  ASSERT_TRUE(measuredAt);

  now_ = measuredAt->timeStamp + std::chrono::minutes(240);
  auto atPeriod = statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5);
  ASSERT_TRUE(atPeriod);
  EXPECT_EQ(atPeriod->volUsage[0].unit(), csi::v1::VolumeUsage::BYTES);
  ASSERT_TRUE(Settled(*statter));
  EXPECT_EQ(realWalks_->Started(), 1) << "no new computation at the period";

  std::ofstream(volume_ + "/more") << std::string(200000, 'y');
  now_ = measuredAt->timeStamp + std::chrono::minutes(240) + 1s;
  auto stale = statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->volUsage[0].used(), measuredAt->volUsage[0].used());  // old entry served
  ASSERT_TRUE(Settled(*statter));
  EXPECT_EQ(realWalks_->Started(), 2);
  auto refreshed = statter->retrieveFromCache("fs-1::fsap-1");
  ASSERT_TRUE(refreshed);
  EXPECT_GE(refreshed->volUsage[0].used(), measuredAt->volUsage[0].used() + 200000);
}

// A volume ID without a file system gets the placeholder and never a job.
TEST_F(VolStatterTest, UnparsableVolumeIdGetsNoJob) {
  auto statter = NewStatter(1ms, WithRealWalks());
  for (int i = 0; i < 2; ++i) {
    auto m = statter->computeVolumeMetrics("vol-1", volume_, kRefreshMinutes, 5);
    ASSERT_TRUE(m);
    ExpectPlaceholder(*m, volume_);
  }
  EXPECT_EQ(statter->PendingJobs(), 0u);
  ASSERT_TRUE(Settled(*statter));
  EXPECT_EQ(realWalks_->Started(), 0);
  EXPECT_FALSE(statter->retrieveFromCache("vol-1"));
}

// A walk that fails caches nothing and frees its slot; the next call starts a new attempt.
TEST_F(VolStatterTest, FailedWalkCachesNothing) {
  auto statter = NewStatter(1ms, WithRealWalks());
  std::string missing = dir_.path() + "/gone";
  ASSERT_TRUE(statter->computeVolumeMetrics("fs-1::fsap-1", missing, kRefreshMinutes, 1));
  ASSERT_TRUE(Settled(*statter));
  EXPECT_EQ(realWalks_->Started(), 1);
  EXPECT_FALSE(statter->retrieveFromCache("fs-1::fsap-1"));
  auto again = statter->computeVolumeMetrics("fs-1::fsap-1", missing, kRefreshMinutes, 1);
  ASSERT_TRUE(again);
  ExpectPlaceholder(*again, missing);
  ASSERT_TRUE(Settled(*statter)) << "the slot of the limit of 1 was not freed";
  EXPECT_EQ(realWalks_->Started(), 2);
}

// Removing an entry does not stop a pending job; its result is stored when it ends.
TEST_F(VolStatterTest, RemovalDoesNotStopAPendingJob) {
  realWalks_->Hold();
  auto statter = NewStatter(1ms, WithRealWalks());
  ASSERT_TRUE(statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5));
  ASSERT_TRUE(Eventually([&] { return realWalks_->Started() == 1; }));
  statter->removeFromCache("fs-1::fsap-1");
  realWalks_->Release();
  ASSERT_TRUE(Settled(*statter));
  EXPECT_TRUE(statter->retrieveFromCache("fs-1::fsap-1"));
  statter->removeFromCache("fs-1::fsap-1");
  EXPECT_FALSE(statter->retrieveFromCache("fs-1::fsap-1"));
}

// 500 volumes of one file system with the default limit of 5: every one gets its computation
// at once (a waiting one holds no slot), the waits hold no thread, and all are measured
// shortly after their waits.
TEST_F(VolStatterTest, EveryVolumeOfAFileSystemIsMeasured) {
  log::SetVerbosityForTesting(0);  // 1,500 lines would slow the loop past the first waits
  // Threads of the process before the cache exists: a sanitizer's, say.
  const int before = ThreadCount();
  // Waits of 2 to 6 s: the loop ends long before the first, even on a loaded machine.
  auto statter = NewStatter(2s);
  for (int i = 0; i < 500; ++i) {
    std::string volId = "fs-1::fsap-" + std::to_string(i);
    ASSERT_TRUE(statter->computeVolumeMetrics(volId, volume_, kRefreshMinutes, 5));
  }
  EXPECT_EQ(statter->PendingJobs(), 500u);
  // The timer queue's thread, and room for two more; none per volume.
  EXPECT_LE(ThreadCount() - before, 3);
  ASSERT_TRUE(Settled(*statter, 30s));
  for (int i = 0; i < 500; ++i) {
    EXPECT_TRUE(statter->retrieveFromCache("fs-1::fsap-" + std::to_string(i))) << i;
  }
}

// Walks the test controls: each takes a few milliseconds, or blocks while its file system is
// held (whatever the stop token says, as a call on a hung file system does).
class ScriptedWalks {
 public:
  // Volume paths name their file system: /fs-1/v3 belongs to fs-1.
  static std::string FsOf(const std::string& path) { return path.substr(1, path.find('/', 1) - 1); }

  void Hold(const std::string& fsId) {
    std::lock_guard lock(mu_);
    held_[fsId] = true;
  }
  void Release(const std::string& fsId) {
    std::lock_guard lock(mu_);
    held_[fsId] = false;
    changed_.notify_all();
  }
  int Peak(const std::string& fsId) {
    std::lock_guard lock(mu_);
    return peak_[fsId];
  }
  int Started(const std::string& fsId) {
    std::lock_guard lock(mu_);
    return started_[fsId];
  }
  bool SawStop(const std::string& path) {
    std::lock_guard lock(mu_);
    return sawStop_[path];
  }

  util::Result<int64_t> Walk(const std::string& path, const DiskUsageOptions& options) {
    const std::string fsId = FsOf(path);
    std::unique_lock lock(mu_);
    ++started_[fsId];
    peak_[fsId] = std::max(peak_[fsId], ++running_[fsId]);
    changed_.wait_for(lock, 5ms, [] { return false; });
    changed_.wait(lock, [&] { return !held_[fsId]; });
    sawStop_[path] = options.stop.stop_requested();
    --running_[fsId];
    // As the real walk: told to stop, it ends with an error at its next entry.
    if (options.stop.stop_requested()) return util::Failf("disk usage walk of {} stopped", path);
    return 4096;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, bool> held_, sawStop_;
  std::map<std::string, int> running_, peak_, started_;
};

class VolStatterSlotTest : public VolStatterTest {
 protected:
  std::unique_ptr<VolStatterImpl> NewScriptedStatter(
      std::chrono::milliseconds walkStallBudget = 200ms) {
    VolStatterOptions options;
    options.walk = [walks = walks_](const std::string& path, const DiskUsageOptions& o) {
      return walks->Walk(path, o);
    };
    options.statfs = [](const std::string&) -> util::Result<FsStats> {
      return FsStats{.available = 1 << 30, .capacity = 2 << 30};
    };
    options.walkStallBudget = walkStallBudget;
    options.health.check = [](const std::string&, const MountTableReader&) { return PathHealth{}; };
    return NewStatter(10ms, std::move(options));
  }
  // Shared with walks that may still run after a test's last assertion.
  std::shared_ptr<ScriptedWalks> walks_ = std::make_shared<ScriptedWalks>();
};

// The limit caps walks running against one file system, not computations: every volume gets
// one, those due while the file system is at its limit queue for a slot, and all are measured.
TEST_F(VolStatterSlotTest, LimitCapsRunningWalksOnly) {
  auto statter = NewScriptedStatter(/*walkStallBudget=*/1h);
  const double refusedBefore = metrics::VolumeStatsJobsRefused().Value();
  walks_->Hold("fs-1");  // the first two walks of fs-1 last until every wait is over
  const struct {
    std::string volId, path;
  } volumes[] = {
      {"fs-1::fsap-0", "/fs-1/v0"}, {"fs-1::fsap-1", "/fs-1/v1"}, {"fs-1::fsap-2", "/fs-1/v2"},
      {"fs-1::fsap-3", "/fs-1/v3"}, {"fs-1::fsap-4", "/fs-1/v4"}, {"fs-1::fsap-5", "/fs-1/v5"},
      {"fs-2::fsap-6", "/fs-2/v6"}, {"fs-2::fsap-7", "/fs-2/v7"},
  };
  for (const auto& v : volumes) {
    ASSERT_TRUE(statter->computeVolumeMetrics(v.volId, v.path, kRefreshMinutes, 2));
  }
  EXPECT_EQ(statter->PendingJobs(), 8u);

  ASSERT_TRUE(
      Eventually([&] { return metrics::VolumeStatsJobsRefused().Value() == refusedBefore + 4; }));
  EXPECT_EQ(walks_->Started("fs-1"), 2);
  ASSERT_TRUE(Eventually([&] {
    return statter->retrieveFromCache("fs-2::fsap-6") && statter->retrieveFromCache("fs-2::fsap-7");
  })) << "fs-2 has slots of its own";

  walks_->Release("fs-1");
  ASSERT_TRUE(Settled(*statter));
  for (const auto& v : volumes) {
    auto measured = statter->retrieveFromCache(v.volId);
    ASSERT_TRUE(measured) << v.volId;
    EXPECT_EQ(measured->volUsage[0].used(), 4096);
  }
  EXPECT_EQ(walks_->Peak("fs-1"), 2);
}

// A walk on a hung file system: other file systems are measured meanwhile; past its budget
// it is told to stop, counted, and its volume reads as not answering; its slot stays taken,
// so the file system gathers no more stuck walks, until it returns.
TEST_F(VolStatterSlotTest, HungWalkIsGivenUpAndDelaysNoOtherFileSystem) {
  auto statter = NewScriptedStatter();
  const double givenUpBefore = metrics::VolumeStatsWalksGivenUp().Value();
  walks_->Hold("fs-1");
  ASSERT_EQ(statter->volumeCondition("fs-1::fsap-1", "/fs-1/v1").state, PathHealth::State::kNormal);
  ASSERT_TRUE(statter->computeVolumeMetrics("fs-1::fsap-1", "/fs-1/v1", kRefreshMinutes, 1));
  ASSERT_TRUE(Eventually([&] { return walks_->Started("fs-1") == 1; }));
  ASSERT_TRUE(statter->computeVolumeMetrics("fs-1::fsap-2", "/fs-1/v2", kRefreshMinutes, 1));
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(
        statter->computeVolumeMetrics("fs-2::fsap-" + n, "/fs-2/v" + n, kRefreshMinutes, 1));
  }
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 5; ++i) {
      if (!statter->retrieveFromCache("fs-2::fsap-" + std::to_string(i))) return false;
    }
    return true;
  })) << "fs-2 is measured while fs-1 hangs";

  ASSERT_TRUE(
      Eventually([&] { return metrics::VolumeStatsWalksGivenUp().Value() == givenUpBefore + 1; }));
  PathHealth stalled = statter->volumeCondition("fs-1::fsap-1", "/fs-1/v1");
  EXPECT_EQ(stalled.state, PathHealth::State::kAbnormal);
  EXPECT_TRUE(stalled.message.starts_with("the file system has not answered for "))
      << stalled.message;
  EXPECT_EQ(walks_->Started("fs-1"), 1) << "the hung walk keeps the slot";
  EXPECT_EQ(statter->PendingJobs(), 2u);

  walks_->Release("fs-1");
  ASSERT_TRUE(Settled(*statter));
  EXPECT_TRUE(walks_->SawStop("/fs-1/v1"));
  EXPECT_FALSE(statter->retrieveFromCache("fs-1::fsap-1")) << "a given-up walk stores nothing";
  EXPECT_TRUE(statter->retrieveFromCache("fs-1::fsap-2"));
  EXPECT_TRUE(Eventually([&] {
    return statter->volumeCondition("fs-1::fsap-1", "/fs-1/v1").state == PathHealth::State::kNormal;
  }));
}

}  // namespace
}  // namespace vellomir::volstats
