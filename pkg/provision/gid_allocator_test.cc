#include "pkg/provision/gid_allocator.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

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

TEST(GetNextUnusedGidTest, Cases) {
  std::vector<int64_t> all;
  for (int64_t g = 50000; g <= 51000; ++g) all.push_back(g);
  std::vector<int64_t> allButLast(all.begin(), all.end() - 1);
  std::vector<int64_t> lowRange;
  for (int64_t g = 100; g < 1100; ++g) lowRange.push_back(g);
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
      {"difference of exactly 1000 is not limited", lowRange, 100, 1100, 1100},
      {"wider range limited so 1100 is the last candidate", lowRange, 100, 1101, 1100},
      {"wider range all used",
       [&] {
         auto v = lowRange;
         v.push_back(1100);
         return v;
       }(),
       100, 5000, std::nullopt},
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
  auto gid = allocator.getNextGid(a, "fs-1", WithGids({std::nullopt, 50000, std::nullopt}),
                                  DefaultGidMin, DefaultGidMax);
  ASSERT_TRUE(gid.has_value());
  EXPECT_EQ(*gid, 50001);
}

TEST(GidAllocatorTest, FullRangeIsAnInternalError) {
  GidAllocator allocator;
  auto a = allocator.Start("fs-1");
  auto gid = allocator.getNextGid(a, "fs-1", WithGids({5, 6}), 5, 6);
  ASSERT_FALSE(gid.has_value());
  EXPECT_EQ(gid.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(gid.error().error_message(),
            "Failed to locate a free GID for given file system: fs-1. Please create a new storage "
            "class with a new file-system");
}

// Two CreateVolume calls that read the same list must not get the same GID.
TEST(GidAllocatorTest, ConcurrentAllocationsWithTheSameListDiffer) {
  GidAllocator allocator;
  auto list = WithGids({50000});
  auto a = allocator.Start("fs-1");
  auto b = allocator.Start("fs-1");
  auto other = allocator.Start("fs-2");
  EXPECT_EQ(*allocator.getNextGid(a, "fs-1", list, DefaultGidMin, DefaultGidMax), 50001);
  EXPECT_EQ(*allocator.getNextGid(b, "fs-1", list, DefaultGidMin, DefaultGidMax), 50002);
  EXPECT_EQ(*allocator.getNextGid(other, "fs-2", list, DefaultGidMin, DefaultGidMax), 50001)
      << "file systems do not share GIDs";
}

// A creation that finishes after another call read its list still counts for that call.
TEST(GidAllocatorTest, CreationFinishedAfterTheListWasReadStillCounts) {
  GidAllocator allocator;
  auto list = WithGids({});
  auto first = allocator.Start("fs-1");
  auto second = allocator.Start("fs-1");  // reads `list` now, before the first creation ends
  ASSERT_EQ(*allocator.getNextGid(first, "fs-1", list, 1, 10), 1);
  first.Done(true);
  EXPECT_EQ(*allocator.getNextGid(second, "fs-1", list, 1, 10), 2);
  second.Done(true);

  // Nothing is kept once no allocation could have missed it: a later call trusts its list.
  auto later = allocator.Start("fs-1");
  EXPECT_EQ(*allocator.getNextGid(later, "fs-1", list, 1, 10), 1);
}

TEST(GidAllocatorTest, FailedCreationFreesTheGidAtOnce) {
  GidAllocator allocator;
  auto list = WithGids({});
  {
    auto failed = allocator.Start("fs-1");
    auto waiting = allocator.Start("fs-1");
    ASSERT_EQ(*allocator.getNextGid(failed, "fs-1", list, 1, 10), 1);
    failed.Done(false);
    EXPECT_EQ(*allocator.getNextGid(waiting, "fs-1", list, 1, 10), 1);
  }
  auto again = allocator.Start("fs-1");
  EXPECT_EQ(*allocator.getNextGid(again, "fs-1", list, 1, 10), 1);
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
      std::vector<cloud::AccessPoint> list;
      {
        std::lock_guard lock(mu);
        list = store;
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
      allocation.Done(true);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.size(), 16u);
}

}  // namespace
}  // namespace vellomir::provision
