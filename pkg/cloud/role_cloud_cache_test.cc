/*
 * Checks the facade cache with substitute factories, judging it by how many builds run and whether
 * two calls return the same object. The single-threaded tests use a counting factory to cover
 * reuse, eviction and another try after a failure. The concurrent ones use two latches: one tells
 * the test that a build has begun, the other holds that build open while more calls are made.
 * Whatever a factory or thread refers to is declared before it, so it is destroyed later.
 */
#include "pkg/cloud/role_cloud_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vellomir::cloud {
namespace {

const util::Context kCtx = util::Context::Background();

// A facade that only says which role it was built for; the cache never calls it.
class roleCloud final : public Cloud {
 public:
  explicit roleCloud(std::string roleArn) : roleArn_(std::move(roleArn)) {}
  const std::string& roleArn() const { return roleArn_; }

  // Cloud
  util::Result<AccessPoint> CreateAccessPoint(const util::Context&, const std::string&,
                                              const AccessPointOptions&) override {
    return Unused();
  }
  util::Result<void> DeleteAccessPoint(const util::Context&, const std::string&) override {
    return Unused();
  }
  util::Result<AccessPoint> DescribeAccessPoint(const util::Context&, const std::string&) override {
    return Unused();
  }
  util::Result<FileSystem> DescribeFileSystem(const util::Context&, const std::string&) override {
    return Unused();
  }
  util::Result<MountTarget> DescribeMountTargets(const util::Context&, const std::string&,
                                                 const std::string&) override {
    return Unused();
  }
  util::Result<std::optional<AccessPoint>> FindAccessPointByClientToken(
      const util::Context&, const std::string&, const std::string&) override {
    return Unused();
  }
  const MetadataService& GetMetadata() const override { return metadata_; }
  util::Result<std::vector<AccessPoint>> ListAccessPoints(const util::Context&,
                                                          const std::string&) override {
    return Unused();
  }

 private:
  // Returns the bare unexpected rather than a Result, so that it converts to the differing result
  // types of the overrides that call it.
  static std::unexpected<util::Error> Unused() { return util::Failf("not used by these tests"); }

  std::string roleArn_;
  // GetMetadata hands out a reference, so the value has to live as long as the facade.
  metadata metadata_{"i-1", "us-east-1", "us-east-1a"};
};

// Counts the builds per role; roles listed in `failing` fail their next build.
class countingFactory {
 public:
  // The returned function points back at this object, which must therefore outlive any cache built
  // on it.
  CloudWithRoleFactory Factory() {
    return [this](const util::Context&, const std::string& roleArn,
                  bool) -> util::Result<std::shared_ptr<Cloud>> {
      // The cache calls its factory with its own mutex released, so builds of different keys can
      // overlap and the counters need this lock.
      std::lock_guard lock(mu_);
      ++builds_[roleArn];
      // Erasing consumes the request to fail, so one FailNext spoils one build. The count has
      // already risen by then: failed builds are counted too.
      if (failing_.erase(roleArn) > 0) return util::Failf("AssumeRole failed for {}", roleArn);
      return std::make_shared<roleCloud>(roleArn);
    };
  }
  int Builds(const std::string& roleArn) {
    std::lock_guard lock(mu_);
    // A role that was never built reads as 0, because operator[] inserts a zero.
    return builds_[roleArn];
  }
  void FailNext(const std::string& roleArn) {
    std::lock_guard lock(mu_);
    failing_.insert(roleArn);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> builds_;
  std::set<std::string> failing_;
};

std::string RoleOf(const util::Result<std::shared_ptr<Cloud>>& cloud) {
  // A failure becomes text, so a comparison shows the error message instead of dereferencing a
  // missing value.
  return cloud ? dynamic_cast<const roleCloud&>(**cloud).roleArn()
               : "error: " + cloud.error().message();
}

TEST(RoleCloudCacheTest, KeepsOneFacadePerRole) {
  countingFactory builds;
  RoleCloudCache cache(builds.Factory());
  auto a1 = cache.Get(kCtx, "role-a", true);
  auto a2 = cache.Get(kCtx, "role-a", true);
  auto b = cache.Get(kCtx, "role-b", true);
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_EQ(a1->get(), a2->get());
  EXPECT_NE(a1->get(), b->get());
  EXPECT_EQ(RoleOf(b), "role-b");
  EXPECT_EQ(builds.Builds("role-a"), 1);
  EXPECT_EQ(builds.Builds("role-b"), 1);
  // The retry mode is part of what a facade is, so it is part of the key.
  auto standard = cache.Get(kCtx, "role-a", false);
  ASSERT_TRUE(standard);
  EXPECT_NE(standard->get(), a1->get());
  // The three entries are role-a in both modes and role-b in one.
  EXPECT_EQ(cache.size(), 3u);
}

TEST(RoleCloudCacheTest, ForgetsTheLeastRecentlyUsedBeyondItsCapacity) {
  countingFactory builds;
  RoleCloudCache cache(builds.Factory(), 2);
  // Recency after each of the four calls, newest first: a; b a; a b; c a, where b has been dropped
  // to stay within 2.
  auto a = cache.Get(kCtx, "role-a", true);
  ASSERT_TRUE(cache.Get(kCtx, "role-b", true));
  ASSERT_TRUE(cache.Get(kCtx, "role-a", true));  // a is now the most recently used
  ASSERT_TRUE(cache.Get(kCtx, "role-c", true));  // so b goes
  EXPECT_EQ(cache.size(), 2u);

  // A hit counts as a use: the order becomes a c, so rebuilding b drops c, and rebuilding c then
  // drops a.
  EXPECT_EQ(cache.Get(kCtx, "role-a", true)->get(), a->get());
  EXPECT_EQ(builds.Builds("role-a"), 1);
  ASSERT_TRUE(cache.Get(kCtx, "role-b", true));
  EXPECT_EQ(builds.Builds("role-b"), 2);
  // Bringing b back pushed out c, the least recently used of a and c.
  ASSERT_TRUE(cache.Get(kCtx, "role-c", true));
  EXPECT_EQ(builds.Builds("role-c"), 2);
  // A forgotten facade stays usable by whoever still holds it.
  EXPECT_EQ(RoleOf(a), "role-a");
}

TEST(RoleCloudCacheTest, AFailedBuildIsTriedAgainNextTime) {
  countingFactory builds;
  RoleCloudCache cache(builds.Factory());
  builds.FailNext("role-a");
  auto failed = cache.Get(kCtx, "role-a", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "AssumeRole failed for role-a");
  // Get keeps successful builds only, so no entry is left that could answer the next call with the
  // old failure.
  EXPECT_EQ(cache.size(), 0u);

  EXPECT_EQ(RoleOf(cache.Get(kCtx, "role-a", true)), "role-a");
  EXPECT_EQ(builds.Builds("role-a"), 2);
}

// Requests that arrive while their role's facade is being built wait for that build: one
// AssumeRole serves all of them, and other roles are not held up.
TEST(RoleCloudCacheTest, ConcurrentRequestsForARoleShareOneBuild) {
  constexpr int kWaiters = 8;
  std::latch buildStarted(1);
  std::latch release(1);
  std::atomic<int> builds = 0;
  RoleCloudCache cache([&](const util::Context&, const std::string& roleArn,
                           bool) -> util::Result<std::shared_ptr<Cloud>> {
    // Only "slow" blocks. The "fast" build runs on the test's own thread, the one that later opens
    // the latch, so blocking it too would hang the test.
    if (roleArn == "slow") {
      ++builds;
      buildStarted.count_down();
      release.wait();
    }
    return std::make_shared<roleCloud>(roleArn);
  });

  // Sized up front so that each thread writes an element of its own and the vector never
  // reallocates under them; no lock is needed.
  std::vector<util::Result<std::shared_ptr<Cloud>>> got(kWaiters + 1, util::Failf("not run"));
  std::vector<std::jthread> threads;
  threads.emplace_back([&] { got[0] = cache.Get(kCtx, "slow", true); });
  // Get marks the key as being built before it calls the factory, so from here on no other call
  // can start a second build of "slow".
  buildStarted.wait();
  for (int i = 1; i <= kWaiters; ++i) {
    threads.emplace_back([&, i] { got[i] = cache.Get(kCtx, "slow", true); });
  }
  // While "slow" is being built, another role is served at once.
  EXPECT_EQ(RoleOf(cache.Get(kCtx, "fast", true)), "fast");
  // Some threads may not have reached Get yet. They then find the kept facade instead of waiting,
  // and the build count is 1 either way.
  release.count_down();
  threads.clear();  // joins

  EXPECT_EQ(builds, 1);
  for (const auto& cloud : got) {
    ASSERT_TRUE(cloud) << cloud.error();
    EXPECT_EQ(cloud->get(), got[0]->get());
  }
}

TEST(RoleCloudCacheTest, AWaiterTakesOverWhenTheBuildItWaitedForFails) {
  std::latch buildStarted(1);
  std::latch release(1);
  std::atomic<int> builds = 0;
  RoleCloudCache cache([&](const util::Context&, const std::string& roleArn,
                           bool) -> util::Result<std::shared_ptr<Cloud>> {
    // Only the first build signals, blocks and fails. The second is the takeover and has to
    // succeed without touching the latches.
    if (++builds == 1) {
      buildStarted.count_down();
      release.wait();
      return util::Failf("the first build failed");
    }
    return std::make_shared<roleCloud>(roleArn);
  });

  util::Result<std::shared_ptr<Cloud>> first = util::Failf("not run");
  util::Result<std::shared_ptr<Cloud>> second = util::Failf("not run");
  std::jthread builder([&] { first = cache.Get(kCtx, "role-a", true); });
  buildStarted.wait();
  // Whether this call arrives during the first build or just after its failure, it finds no facade
  // kept and builds one itself.
  std::jthread waiter([&] { second = cache.Get(kCtx, "role-a", true); });
  release.count_down();
  builder.join();
  waiter.join();

  // The failure goes to the caller that ran the build; it is not passed on to the waiter.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "the first build failed");
  EXPECT_EQ(RoleOf(second), "role-a");
  EXPECT_EQ(builds, 2);
}

TEST(RoleCloudCacheTest, AWaiterGivesUpWhenItsRequestEnds) {
  std::latch buildStarted(1);
  std::latch release(1);
  RoleCloudCache cache([&](const util::Context&, const std::string& roleArn,
                           bool) -> util::Result<std::shared_ptr<Cloud>> {
    buildStarted.count_down();
    release.wait();
    return std::make_shared<roleCloud>(roleArn);
  });
  std::jthread builder([&] { (void)cache.Get(kCtx, "role-a", true); });
  buildStarted.wait();

  std::stop_source cancelled;
  // Stopped before the call, so the wait ends at once although the build is still held open.
  cancelled.request_stop();
  auto gaveUp = cache.Get(kCtx.WithStopToken(cancelled.get_token()), "role-a", true);
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().message(), "context canceled");
  // A timeout gives the context a deadline, which takes the timed wait in WaitForBuild. The
  // builder is still blocked, so the millisecond runs out.
  auto timedOut = cache.Get(kCtx.WithTimeout(std::chrono::milliseconds(1)), "role-a", true);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "context deadline exceeded");
  // Lets the builder return from the factory, so that its destructor can join it.
  release.count_down();
}

}  // namespace
}  // namespace vellomir::cloud
