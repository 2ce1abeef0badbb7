#include "pkg/provision/gid_allocator.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pkg/cloud/aws/api_error.h"
#include "pkg/log/testing.h"

namespace vellomir::provision {
namespace {

std::vector<cloud::AccessPoint> WithGids(std::vector<std::optional<int64_t>> gids) {
  std::vector<cloud::AccessPoint> aps;
  for (auto gid : gids) {
    cloud::AccessPoint ap;
    if (gid) ap.PosixUser = cloud::PosixUser{.Gid = *gid, .Uid = *gid};
    aps.push_back(ap);
  }
  return aps;
}

// A listing of `gids`, stamped now: it starts after every allocation started so far.
AccessPointListing Listed(GidAllocator& allocator, std::vector<std::optional<int64_t>> gids) {
  return {.accessPoints =
              std::make_shared<const std::vector<cloud::AccessPoint>>(WithGids(std::move(gids))),
          .started = allocator.StartListing()};
}

TEST(GetNextUnusedGidTest, Cases) {
  std::vector<int64_t> all;
  for (int64_t g = 50000; g <= 51000; ++g) all.push_back(g);
  std::vector<int64_t> allButLast(all.begin(), all.end() - 1);
  std::vector<int64_t> lowRange;
  for (int64_t g = 100; g < 10100; ++g) lowRange.push_back(g);
  struct Case {
    std::string name;
    std::vector<int64_t> used;
    int64_t min, max;
    std::optional<int64_t> want;  // nullopt: no free GID
  } cases[] = {
      {"lowest free", {50000, 50001}, 50000, 51000, 50002},
      {"empty list", {}, 50000, 51000, 50000},
      {"used outside the range", {1, 2, 60000}, 50000, 51000, 50000},
      {"all used", all, 50000, 51000, std::nullopt},
      {"last one free", allButLast, 50000, 51000, 51000},
      {"difference of exactly 10000 is not limited", lowRange, 100, 10100, 10100},
      {"wider range limited so 10100 is the last candidate", lowRange, 100, 10101, 10100},
      {"wider range all used",
       [&] {
         auto v = lowRange;
         v.push_back(10100);
         return v;
       }(),
       100, 50000, std::nullopt},
      {"min above max", {}, 10, 5, std::nullopt},
      {"single value", {}, 7, 7, 7},
  };
  for (const auto& c : cases) {
    auto got = getNextUnusedGid(c.used, c.min, c.max);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), "allocator failed to find available GID") << c.name;
    }
  }
}

TEST(GetUsedGidsTest, ReportsEveryNonEmptyList) {
  struct Case {
    std::string name;
    std::vector<cloud::AccessPoint> accessPoints;
    std::vector<int64_t> want;
    std::string line;  // "" when nothing is logged
  } cases[] = {
      {"empty input", {}, {}, ""},
      {"entries without a POSIX user",
       WithGids({std::nullopt, std::nullopt}),
       {},
       "Discovered used GIDs: [] for FS ID: fs-1"},
      {"duplicates kept, in list order",
       WithGids({7, std::nullopt, 5, 7}),
       {7, 5, 7},
       "Discovered used GIDs: [7 5 7] for FS ID: fs-1"},
  };
  for (const auto& c : cases) {
    log::ScopedVerbosity v(5);
    log::LogCapture capture;
    EXPECT_EQ(getUsedGids("fs-1", c.accessPoints), c.want) << c.name;
    if (c.line.empty()) {
      EXPECT_EQ(capture.Count("Discovered used GIDs"), 0u) << c.name;
    } else {
      EXPECT_EQ(capture.Count(c.line + "\n"), 1u) << c.name << ": " << capture.Text();
    }
  }
}

TEST(GidAllocatorTest, IgnoresAccessPointsWithoutPosixUser) {
  GidAllocator allocator;
  auto a = allocator.Start("fs-1");
  auto gid = allocator.getNextGid(a, "fs-1", Listed(allocator, {std::nullopt, 50000, std::nullopt}),
                                  DefaultGidMin, DefaultGidMax);
  ASSERT_TRUE(gid.has_value());
  EXPECT_EQ(*gid, 50001);
}

TEST(GidAllocatorTest, FullRangeIsAnInternalError) {
  GidAllocator allocator;
  auto a = allocator.Start("fs-1");
  auto gid = allocator.getNextGid(a, "fs-1", Listed(allocator, {5, 6}), 5, 6);
  ASSERT_FALSE(gid.has_value());
  EXPECT_EQ(gid.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(gid.error().error_message(),
            "Failed to locate a free GID for given file system: fs-1. Please create a new storage "
            "class with a new file-system");
}

// Two CreateVolume calls that read the same list must not get the same GID.
TEST(GidAllocatorTest, ConcurrentAllocationsWithTheSameListDiffer) {
  GidAllocator allocator;
  auto a = allocator.Start("fs-1");
  auto b = allocator.Start("fs-1");
  auto other = allocator.Start("fs-2");
  auto list = Listed(allocator, {50000});
  EXPECT_EQ(*allocator.getNextGid(a, "fs-1", list, DefaultGidMin, DefaultGidMax), 50001);
  EXPECT_EQ(*allocator.getNextGid(b, "fs-1", list, DefaultGidMin, DefaultGidMax), 50002);
  EXPECT_EQ(*allocator.getNextGid(other, "fs-2", list, DefaultGidMin, DefaultGidMax), 50001)
      << "file systems do not share GIDs";
}

// A creation that finishes after another call read its list still counts for that call.
TEST(GidAllocatorTest, CreationFinishedAfterTheListWasReadStillCounts) {
  GidAllocator allocator;
  auto first = allocator.Start("fs-1");
  auto second = allocator.Start("fs-1");
  auto list = Listed(allocator, {});  // read now, before the first creation ends
  ASSERT_EQ(*allocator.getNextGid(first, "fs-1", list, 1, 10), 1);
  first.Done(CreationOutcome::kCreated);
  EXPECT_EQ(*allocator.getNextGid(second, "fs-1", list, 1, 10), 2);
  second.Done(CreationOutcome::kCreated);

  // Nothing is kept once no allocation could have missed it: a later call trusts its listing.
  auto later = allocator.Start("fs-1");
  EXPECT_EQ(*allocator.getNextGid(later, "fs-1", Listed(allocator, {}), 1, 10), 1);
}

TEST(GidAllocatorTest, FailedCreationFreesTheGidAtOnce) {
  GidAllocator allocator;
  {
    auto failed = allocator.Start("fs-1");
    auto waiting = allocator.Start("fs-1");
    auto list = Listed(allocator, {});
    ASSERT_EQ(*allocator.getNextGid(failed, "fs-1", list, 1, 10), 1);
    failed.Done(CreationOutcome::kNotCreated);
    EXPECT_EQ(*allocator.getNextGid(waiting, "fs-1", list, 1, 10), 1);
  }
  auto again = allocator.Start("fs-1");
  EXPECT_EQ(*allocator.getNextGid(again, "fs-1", Listed(allocator, {}), 1, 10), 1);
}

// A creation sent without an answer may still be carried out: its GID stays taken until a
// listing that started after it shows the access point, which then speaks for it.
TEST(GidAllocatorTest, UnansweredCreationHoldsItsGidUntilAListingShowsIt) {
  GidAllocator allocator;
  auto lost = allocator.Start("fs-1");
  auto before = allocator.Start("fs-1");
  auto oldListing = Listed(allocator, {});
  ASSERT_EQ(*allocator.getNextGid(lost, "fs-1", oldListing, 1, 10), 1);
  lost.Done(CreationOutcome::kUnknown);

  auto next = allocator.Start("fs-1");
  EXPECT_EQ(*allocator.getNextGid(next, "fs-1", Listed(allocator, {}), 1, 10), 2)
      << "not shown yet";
  next.Done(CreationOutcome::kNotCreated);
  EXPECT_EQ(allocator.UnconfirmedGids("fs-1"), std::vector<int64_t>{1});

  // The creation lands; the listing that shows it settles the reservation, and a call still
  // working from a listing that predates the landing counts the GID all the same.
  auto shown = allocator.Start("fs-1");
  EXPECT_EQ(*allocator.getNextGid(shown, "fs-1", Listed(allocator, {1}), 1, 10), 2);
  EXPECT_TRUE(allocator.UnconfirmedGids("fs-1").empty());
  EXPECT_EQ(*allocator.getNextGid(before, "fs-1", oldListing, 1, 10), 3);
}

// A listing that starts long enough after the unanswered creation and does not show it proves
// it was never made; one that started before the creation ended proves nothing.
TEST(GidAllocatorTest, UnansweredCreationIsFreedByALaterListingAfterTheGrace) {
  auto now = GidAllocator::Clock::now();
  GidAllocator allocator([&] { return now; });
  auto lost = allocator.Start("fs-1");
  auto early = allocator.Start("fs-1");
  auto earlyListing = Listed(allocator, {});
  ASSERT_EQ(*allocator.getNextGid(lost, "fs-1", earlyListing, 1, 10), 1);
  lost.Done(CreationOutcome::kUnknown);

  now += GidAllocator::kUnknownOutcomeGrace - std::chrono::seconds(1);
  auto within = allocator.Start("fs-1");
  EXPECT_EQ(*allocator.getNextGid(within, "fs-1", Listed(allocator, {}), 1, 10), 2);
  within.Done(CreationOutcome::kNotCreated);

  now += std::chrono::seconds(1);
  EXPECT_EQ(*allocator.getNextGid(early, "fs-1", earlyListing, 1, 10), 2);
  early.Done(CreationOutcome::kNotCreated);
  EXPECT_EQ(allocator.UnconfirmedGids("fs-1"), std::vector<int64_t>{1});

  auto after = allocator.Start("fs-1");
  EXPECT_EQ(*allocator.getNextGid(after, "fs-1", Listed(allocator, {}), 1, 10), 1);
  EXPECT_TRUE(allocator.UnconfirmedGids("fs-1").empty());
}

// A class that fixes the GID gets its UIDs from the range: the listed UIDs are the ones taken,
// and a listing that shows the UID of an unanswered creation settles it.
TEST(GidAllocatorTest, AllocatedUidsCountTheListedUids) {
  GidAllocator allocator;
  cloud::AccessPoint fixedGid;
  fixedGid.PosixUser = cloud::PosixUser{.Gid = 7, .Uid = 1};
  auto listing = [&](std::vector<cloud::AccessPoint> aps) {
    return AccessPointListing{
        .accessPoints = std::make_shared<const std::vector<cloud::AccessPoint>>(std::move(aps)),
        .started = allocator.StartListing()};
  };
  auto first = allocator.Start("fs-1");
  EXPECT_EQ(*allocator.getNextGid(first, "fs-1", listing({fixedGid}), 1, 10, IdKind::kUid), 2);
  EXPECT_EQ(*allocator.getNextGid(first, "fs-1", listing({fixedGid}), 1, 10, IdKind::kGid), 1)
      << "GIDs go by the listed GIDs";
  first.Done(CreationOutcome::kNotCreated);

  auto lost = allocator.Start("fs-1");
  ASSERT_EQ(*allocator.getNextGid(lost, "fs-1", listing({fixedGid}), 1, 10, IdKind::kUid), 2);
  lost.Done(CreationOutcome::kUnknown);
  cloud::AccessPoint landed;
  landed.PosixUser = cloud::PosixUser{.Gid = 7, .Uid = 2};
  auto next = allocator.Start("fs-1");
  EXPECT_EQ(*allocator.getNextGid(next, "fs-1", listing({fixedGid, landed}), 1, 10, IdKind::kUid),
            3);
  EXPECT_TRUE(allocator.UnconfirmedGids("fs-1").empty()) << "the listed UID settles it";
}

TEST(CreationOutcomeTest, OnlyAnUnconfirmedAttemptLeavesTheOutcomeOpen) {
  util::Error refused = util::Errorf("api error ValidationException: bad path");
  util::Error lost =
      util::Error::WrappingWithDetail("operation error EFS: CreateAccessPoint",
                                      util::Errorf("connection reset"), aws::UnconfirmedAttempt{});
  struct Case {
    std::string name;
    util::Result<cloud::AccessPoint> created;
    CreationOutcome want;
  } cases[] = {
      {"made", cloud::AccessPoint{}, CreationOutcome::kCreated},
      {"token in use", util::Fail(cloud::ErrAlreadyExists), CreationOutcome::kNotCreated},
      {"denied", util::Fail(cloud::ErrAccessDenied), CreationOutcome::kNotCreated},
      {"refused", util::Fail(refused), CreationOutcome::kNotCreated},
      {"no answer", util::Fail(util::Wrapf(lost, "Failed to create access point: {}", lost)),
       CreationOutcome::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(creationOutcome(c.created), c.want) << c.name;
}

// The CreateVolume flow with a real store of access points: start, read the list, allocate,
// create, finish. However the threads interleave, no two get the same GID.
TEST(GidAllocatorTest, ConcurrentCallersGetUniqueGids) {
  GidAllocator allocator;
  std::mutex mu;
  std::vector<cloud::AccessPoint> store;
  std::set<int64_t> got;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto allocation = allocator.Start("fs-1");
      AccessPointListing list{.accessPoints = nullptr, .started = allocator.StartListing()};
      {
        std::lock_guard lock(mu);
        list.accessPoints = std::make_shared<const std::vector<cloud::AccessPoint>>(store);
      }
      std::this_thread::yield();
      auto gid = allocator.getNextGid(allocation, "fs-1", list, DefaultGidMin, DefaultGidMax);
      ASSERT_TRUE(gid.has_value());
      std::this_thread::yield();
      {
        std::lock_guard lock(mu);
        EXPECT_TRUE(got.insert(*gid).second) << *gid;
        store.push_back(WithGids({*gid})[0]);
      }
      allocation.Done(CreationOutcome::kCreated);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.size(), 16u);
}

}  // namespace
}  // namespace vellomir::provision
