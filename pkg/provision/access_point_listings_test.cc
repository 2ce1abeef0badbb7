#include "pkg/provision/access_point_listings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "test/support/eventually.h"
#include "test/support/unused_cloud.h"

namespace vellomir::provision {
namespace {

using namespace std::chrono_literals;
using Clock = util::Context::Clock;

constexpr char kFs[] = "fs-1";

// A facade whose listings the test holds and releases one by one. Listing number n (counted
// from 1 across all calls) answers one access point whose GID is n, so a caller can tell
// which listing it got. Thread-safe.
class HeldCloud final : public test::UnusedCloud {
 public:
  // Listing `n` waits until Release(n) or until its caller's context ends.
  void Hold(int n) {
    std::lock_guard lock(mu_);
    held_.insert(n);
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    held_.erase(n);
    changed_.notify_all();
  }
  void FailWith(int n, util::Error err) {
    std::lock_guard lock(mu_);
    failures_.emplace(n, std::move(err));
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Clock::time_point DeadlineOf(int n) const {
    std::lock_guard lock(mu_);
    return deadlines_.at(n);
  }

  util::Result<std::vector<cloud::AccessPoint>> ListAccessPoints(const util::Context& ctx,
                                                                 const std::string& fsId) override {
    std::unique_lock lock(mu_);
    const int n = ++calls_;
    deadlines_[n] = ctx.deadline();
    changed_.notify_all();
    while (held_.contains(n) && !ctx.Done()) {
      changed_.wait_for(lock, 5ms);
    }
    if (held_.contains(n)) return util::Fail(ctx.Err());
    if (auto it = failures_.find(n); it != failures_.end()) return util::Fail(it->second);
    cloud::AccessPoint ap;
    ap.AccessPointId = "fsap-" + std::to_string(n);
    ap.FileSystemId = fsId;
    ap.PosixUser = cloud::PosixUser{.Gid = n, .Uid = n};
    return std::vector<cloud::AccessPoint>{ap};
  }

  // Whether `n` listings have been asked for within 10 s. If not, every listing is released,
  // so the callers end and the test fails instead of hanging.
  [[nodiscard]] bool AwaitCalls(int n) {
    std::unique_lock lock(mu_);
    if (changed_.wait_for(lock, 10s, [&] { return calls_ >= n; })) return true;
    held_.clear();
    changed_.notify_all();
    return false;
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    held_.clear();
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::set<int> held_;
  std::map<int, util::Error> failures_;
  std::map<int, Clock::time_point> deadlines_;
};

// Which listing a caller got: the GID of its one access point, or 0 for an error.
int64_t Which(const util::Result<AccessPointListing>& got) {
  return got ? got->accessPoints->at(0).PosixUser->Gid : 0;
}

class AccessPointListingsTest : public ::testing::Test {
 protected:
  // Runs List on its own thread; the result is in `*out` once the thread is joined.
  std::jthread Call(util::Context ctx, util::Result<AccessPointListing>* out,
                    std::string identity = "", std::string fsId = kFs) {
    return std::jthread([=, this] { *out = listings_.List(ctx, cloud_, identity, fsId); });
  }
  // Whether `n` callers wait for the next listing within 10 s; if not, the held listings are
  // released so the callers end and the test fails instead of hanging.
  [[nodiscard]] bool AwaitWaiting(int n, std::string identity = "") {
    if (test::Eventually([&] { return listings_.Waiting(identity, kFs) >= n; })) return true;
    cloud_.ReleaseAll();
    return false;
  }

  const util::Context background_ = util::Context::Background();
  const util::Result<AccessPointListing> unset_ = util::Failf("not answered");
  HeldCloud cloud_;
  GidAllocator allocator_;
  AccessPointListings listings_{allocator_};
};

// Calls that arrive while a listing runs never get it: they share the next one, which
// starts after all of them arrived. Other file systems and identities go on meanwhile.
TEST_F(AccessPointListingsTest, CallsArrivingDuringAListingShareTheNextOne) {
  cloud_.Hold(1);
  auto first = unset_;
  std::jthread runner = Call(background_, &first);
  ASSERT_TRUE(cloud_.AwaitCalls(1));

  auto otherFs = listings_.List(background_, cloud_, "", "fs-2");
  auto otherIdentity = listings_.List(background_, cloud_, "arn:aws:iam::1:role/r", kFs);
  EXPECT_EQ(Which(otherFs), 2);
  EXPECT_EQ(Which(otherIdentity), 3);

  const uint64_t beforeArrivals = allocator_.StartListing().seq;
  std::vector<util::Result<AccessPointListing>> late(3, unset_);
  std::vector<std::jthread> waiting;
  for (auto& out : late) waiting.push_back(Call(background_, &out));
  ASSERT_TRUE(AwaitWaiting(4));
  EXPECT_EQ(cloud_.Calls(), 3) << "nobody lists while the listing they wait behind runs";

  cloud_.Release(1);
  runner.join();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(Which(first), 1);
  for (const auto& got : late) {
    ASSERT_EQ(Which(got), 4);
    EXPECT_EQ(got->accessPoints, late[0]->accessPoints) << "one listing, shared";
    EXPECT_GT(got->started.seq, beforeArrivals);
  }
  EXPECT_EQ(cloud_.Calls(), 4);
  EXPECT_EQ(listings_.Waiting("", kFs), 0);
}

// The call with the most time left runs a shared listing, so a caller in a hurry does not cut
// it short for the others.
TEST_F(AccessPointListingsTest, RunsOnTheCallerWithTheLatestDeadline) {
  cloud_.Hold(1);
  auto first = unset_, hurried = unset_, patient = unset_;
  std::jthread runner = Call(background_, &first);
  ASSERT_TRUE(cloud_.AwaitCalls(1));
  util::Context soon = background_.WithTimeout(30s), later = background_.WithTimeout(60s);
  std::jthread a = Call(soon, &hurried);
  std::jthread b = Call(later, &patient);
  ASSERT_TRUE(AwaitWaiting(3));

  cloud_.Release(1);
  runner.join();
  a.join();
  b.join();
  EXPECT_EQ(Which(hurried), 2);
  EXPECT_EQ(Which(patient), 2);
  EXPECT_EQ(cloud_.DeadlineOf(2), later.deadline());
}

// A runner cancelled mid-listing fails only itself: the others list again.
TEST_F(AccessPointListingsTest, CancelledRunnerDoesNotFailTheOthers) {
  cloud_.Hold(1);
  cloud_.Hold(2);
  auto first = unset_, cancelled = unset_, other = unset_;
  std::jthread runner = Call(background_, &first);
  ASSERT_TRUE(cloud_.AwaitCalls(1));
  std::stop_source cancel;
  // No deadline: the latest one, so this call runs the shared listing.
  std::jthread a = Call(background_.WithStopToken(cancel.get_token()), &cancelled);
  std::jthread b = Call(background_.WithTimeout(30s), &other);
  ASSERT_TRUE(AwaitWaiting(3));

  cloud_.Release(1);
  ASSERT_TRUE(cloud_.AwaitCalls(2));
  cancel.request_stop();
  runner.join();
  a.join();
  b.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_EQ(Which(other), 3);
}

// The service's refusal is every waiting caller's answer; the next call lists afresh.
TEST_F(AccessPointListingsTest, FailureReachesEveryWaitingCaller) {
  cloud_.Hold(1);
  cloud_.FailWith(2, cloud::ErrAccessDenied);
  auto first = unset_;
  std::vector<util::Result<AccessPointListing>> waiting(2, unset_);
  std::jthread runner = Call(background_, &first);
  ASSERT_TRUE(cloud_.AwaitCalls(1));
  std::vector<std::jthread> threads;
  for (auto& out : waiting) threads.push_back(Call(background_, &out));
  ASSERT_TRUE(AwaitWaiting(3));
  cloud_.Release(1);
  runner.join();
  for (auto& t : threads) t.join();

  for (const auto& got : waiting) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(util::Is(got.error(), cloud::ErrAccessDenied)) << got.error();
  }
  EXPECT_EQ(Which(listings_.List(background_, cloud_, "", kFs)), 3);
}

// A caller whose deadline passes while it waits leaves, and a listing nobody waits for any
// more never runs.
TEST_F(AccessPointListingsTest, CallerLeavesAtItsDeadline) {
  cloud_.Hold(1);
  auto first = unset_;
  std::jthread runner = Call(background_, &first);
  ASSERT_TRUE(cloud_.AwaitCalls(1));

  auto late = listings_.List(background_.WithTimeout(50ms), cloud_, "", kFs);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context deadline exceeded");

  cloud_.Release(1);
  runner.join();
  EXPECT_EQ(Which(first), 1);
  EXPECT_EQ(listings_.ListingsRead(), 1u);
  EXPECT_EQ(listings_.Waiting("", kFs), 0);
}

}  // namespace
}  // namespace vellomir::provision

namespace vellomir::provision {
namespace {

// A listing during which this process deleted an access point of the file system may have
// skipped one whose page moved: it is read again, and fails once every attempt overlapped.
TEST(AccessPointListingsDeletionsTest, ReadsAgainWhenADeletionOverlapped) {
  struct DeletingCloud final : test::UnusedCloud {
    AccessPointDeletions* deletions = nullptr;
    int overlapping = 0;  // listings left that a deletion of fs-1 overlaps
    int calls = 0;
    util::Result<std::vector<cloud::AccessPoint>> ListAccessPoints(const util::Context&,
                                                                   const std::string&) override {
      ++calls;
      if (overlapping > 0) {
        --overlapping;
        AccessPointDeletions::Removal removal(*deletions, "fs-1");
      }
      return std::vector<cloud::AccessPoint>{};
    }
  };
  GidAllocator allocator;
  AccessPointDeletions deletions;
  AccessPointListings listings(allocator, &deletions);
  DeletingCloud cloud;
  cloud.deletions = &deletions;
  const util::Context ctx = util::Context::Background();

  cloud.overlapping = 1;
  ASSERT_TRUE(listings.List(ctx, cloud, "", "fs-1"));
  EXPECT_EQ(cloud.calls, 2);

  {
    AccessPointDeletions::Removal otherFs(deletions, "fs-2");
    ASSERT_TRUE(listings.List(ctx, cloud, "", "fs-1"));
    EXPECT_EQ(cloud.calls, 3) << "a deletion in another file system moves nothing";
  }

  cloud.overlapping = AccessPointListings::kListingAttempts;
  auto failed = listings.List(ctx, cloud, "", "fs-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(cloud.calls, 3 + AccessPointListings::kListingAttempts);
  EXPECT_EQ(failed.error().message(),
            "every one of 3 listings of the access points of fs-1 overlapped a deletion of this "
            "controller, which may have moved an access point past the page that held it; retry");

  // A deletion already under way when the listing starts overlaps it too.
  {
    AccessPointDeletions::Removal ongoing(deletions, "fs-1");
    cloud.overlapping = 0;
    EXPECT_FALSE(listings.List(ctx, cloud, "", "fs-1"));
  }
}

}  // namespace
}  // namespace vellomir::provision
