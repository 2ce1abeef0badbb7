// The usage cache with real walks of small trees, a shortened wait and a clock the test moves.
#include "pkg/volstats/vol_statter.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/log/testing.h"
#include "pkg/volstats/disk_usage.h"
#include "test/support/temp_dir.h"

namespace vellomir::volstats {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kRefreshMinutes = 240;

class VolStatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousVerbosity_ = log::SetVerbosityForTesting(5);
    fs::create_directories(volume_ + "/sub");
    std::ofstream(volume_ + "/sub/data") << std::string(100000, 'x');
  }
  void TearDown() override { log::SetVerbosityForTesting(previousVerbosity_); }

  // A cache whose computations wait `jitter` to 3 * `jitter`, on the test's clock.
  std::unique_ptr<VolStatterImpl> NewStatter(std::chrono::nanoseconds jitter) {
    return std::make_unique<VolStatterImpl>(VolStatterOptions{
        .jitter = jitter, .now = [this] { return now_.load(); }, .walkers = 2, .walkThreads = 4});
  }

  // Waits (at most 10 s) until no computation is waiting or running.
  static bool Settled(VolStatterImpl& statter) {
    for (int i = 0; i < 1000 && statter.PendingJobs() > 0; ++i) std::this_thread::sleep_for(10ms);
    return statter.PendingJobs() == 0;
  }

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
  log::LogCapture capture;
  auto statter = NewStatter(300ms);
  auto first = statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5);
  ASSERT_TRUE(first);
  ExpectPlaceholder(*first, volume_);
  EXPECT_EQ(capture.Count("Volume metrics computation is underway for Vol ID: fs-1::fsap-1 and "
                          "metrics are not available yet."),
            1u);
  auto second = statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5);
  ASSERT_TRUE(second);
  ExpectPlaceholder(*second, volume_);
  EXPECT_EQ(capture.Count("Volume stats computation job is underway for volume Id : fs-1::fsap-1. "
                          "Awaiting results"),
            1u);
  EXPECT_EQ(capture.Count("Compute Volume Metrics invoked for Vol ID: fs-1::fsap-1, Sleeping for"),
            1u);

  ASSERT_TRUE(Settled(*statter));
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
  auto statter = NewStatter(1ms);
  ASSERT_TRUE(statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5));
  ASSERT_TRUE(Settled(*statter));
  auto measuredAt = statter->retrieveFromCache("fs-1::fsap-1");
  ASSERT_TRUE(measuredAt);

  log::LogCapture capture;
  now_ = measuredAt->timeStamp + std::chrono::minutes(240);
  auto atPeriod = statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5);
  ASSERT_TRUE(atPeriod);
  EXPECT_EQ(atPeriod->volUsage[0].unit(), csi::v1::VolumeUsage::BYTES);
  EXPECT_EQ(capture.Count("Compute Volume Metrics invoked"), 0u);

  std::ofstream(volume_ + "/more") << std::string(200000, 'y');
  now_ = measuredAt->timeStamp + std::chrono::minutes(240) + 1s;
  auto stale = statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->volUsage[0].used(), measuredAt->volUsage[0].used());  // old entry served
  EXPECT_EQ(capture.Count("Compute Volume Metrics invoked"), 1u);
  ASSERT_TRUE(Settled(*statter));
  auto refreshed = statter->retrieveFromCache("fs-1::fsap-1");
  ASSERT_TRUE(refreshed);
  EXPECT_GE(refreshed->volUsage[0].used(), measuredAt->volUsage[0].used() + 200000);
}

// At most `fsRateLimit` jobs per file system; a refused volume is admitted once a job ends.
TEST_F(VolStatterTest, LimitsJobsPerFileSystem) {
  log::LogCapture capture;
  auto statter = NewStatter(300ms);
  for (const char* volId : {"fs-1::fsap-1", "fs-1::fsap-2", "fs-1::fsap-3", "fs-2::fsap-4"}) {
    ASSERT_TRUE(statter->computeVolumeMetrics(volId, volume_, kRefreshMinutes, 2));
  }
  EXPECT_EQ(statter->PendingJobs(), 3u);  // two of fs-1, one of fs-2
  EXPECT_EQ(capture.Count("Too many stat routines are running against FS : fs-1. Retry stat for "
                          "volume Id: fs-1::fsap-3 later"),
            1u);
  ASSERT_TRUE(Settled(*statter));
  ASSERT_TRUE(statter->computeVolumeMetrics("fs-1::fsap-3", volume_, kRefreshMinutes, 2));
  EXPECT_EQ(statter->PendingJobs(), 1u);
  ASSERT_TRUE(Settled(*statter));
  EXPECT_TRUE(statter->retrieveFromCache("fs-1::fsap-3"));
}

// A volume ID without a file system gets the placeholder and never a job.
TEST_F(VolStatterTest, UnparsableVolumeIdGetsNoJob) {
  log::LogCapture capture;
  auto statter = NewStatter(1ms);
  for (int i = 0; i < 2; ++i) {
    auto m = statter->computeVolumeMetrics("vol-1", volume_, kRefreshMinutes, 5);
    ASSERT_TRUE(m);
    ExpectPlaceholder(*m, volume_);
  }
  EXPECT_EQ(statter->PendingJobs(), 0u);
  EXPECT_EQ(capture.Count("Failed to launch Stat routine: Could not parse File System ID from "
                          "volume Id - vol-1."),
            2u);
}

// A walk that fails caches nothing and frees its slot; the next call starts a new attempt.
TEST_F(VolStatterTest, FailedWalkCachesNothing) {
  log::LogCapture capture;
  auto statter = NewStatter(1ms);
  std::string missing = dir_.path() + "/gone";
  ASSERT_TRUE(statter->computeVolumeMetrics("fs-1::fsap-1", missing, kRefreshMinutes, 1));
  ASSERT_TRUE(Settled(*statter));
  EXPECT_EQ(capture.Count("Failed to compute volume usage on path " + missing), 1u);
  EXPECT_FALSE(statter->retrieveFromCache("fs-1::fsap-1"));
  auto again = statter->computeVolumeMetrics("fs-1::fsap-1", missing, kRefreshMinutes, 1);
  ASSERT_TRUE(again);
  ExpectPlaceholder(*again, missing);
  EXPECT_EQ(capture.Count("Compute Volume Metrics invoked"), 2u);  // the limit of 1 was freed
}

// Removing an entry does not stop a pending job; its result is stored when it ends.
TEST_F(VolStatterTest, RemovalDoesNotStopAPendingJob) {
  auto statter = NewStatter(200ms);
  ASSERT_TRUE(statter->computeVolumeMetrics("fs-1::fsap-1", volume_, kRefreshMinutes, 5));
  statter->removeFromCache("fs-1::fsap-1");
  ASSERT_TRUE(Settled(*statter));
  EXPECT_TRUE(statter->retrieveFromCache("fs-1::fsap-1"));
  statter->removeFromCache("fs-1::fsap-1");
  EXPECT_FALSE(statter->retrieveFromCache("fs-1::fsap-1"));
}

// Hundreds of waiting computations hold no thread each: they wait in one queue and walk on the
// small pool, and all of them finish.
TEST_F(VolStatterTest, ManyWaitingVolumesShareThePool) {
  log::SetVerbosityForTesting(0);  // 900 lines would slow the loop past the first waits
  auto statter = NewStatter(1s);
  for (int i = 0; i < 300; ++i) {
    std::string volId = "fs-" + std::to_string(i) + "::fsap-1";
    ASSERT_TRUE(statter->computeVolumeMetrics(volId, volume_, kRefreshMinutes, 5));
  }
  EXPECT_EQ(statter->PendingJobs(), 300u);
  int threads = 0;
  for (auto& entry : fs::directory_iterator("/proc/self/task")) threads += entry.exists() ? 1 : 0;
  // The test's own thread and the pool's two; never one per volume.
  EXPECT_LE(threads, 4);
  ASSERT_TRUE(Settled(*statter));
  for (int i = 0; i < 300; ++i) {
    EXPECT_TRUE(statter->retrieveFromCache("fs-" + std::to_string(i) + "::fsap-1")) << i;
  }
}

}  // namespace
}  // namespace vellomir::volstats
