/*
 * Checks a map of per-key mutexes by locking, timing out and unlocking, then reading GetLockCount,
 * whose pair holds the number of live keys and a count of callers for each key. That count covers
 * waiters as well as the holder, so it shows whether a caller that gave up or finished left
 * anything behind. Each test builds its own map, so no state passes between them. The last test
 * takes the lock through a scope object instead of paired calls.
 */
#include "pkg/provision/lock_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "test/support/eventually.h"

namespace vellomir::provision {
namespace {

using std::chrono::milliseconds;

TEST(LockManagerTest, TimeOutLeavesCountsAsTheyWere) {
  LockManagerMap locks;
  ASSERT_TRUE(locks.lockMutex("fsap-1", milliseconds(100)));
  EXPECT_FALSE(locks.lockMutex("fsap-1", milliseconds(50)));
  auto [keys, counts] = locks.GetLockCount();
  EXPECT_EQ(keys, 1);
  // The caller that timed out has withdrawn its count, leaving 1 for the holder rather than 2.
  EXPECT_EQ(counts["fsap-1"], 1);
  locks.unlockMutex("fsap-1");
  EXPECT_EQ(locks.GetLockCount().first, 0);
}

TEST(LockManagerTest, WaiterGetsTheLockWhenReleasedInTime) {
  LockManagerMap locks;
  ASSERT_TRUE(locks.lockMutex("fsap-1"));
  auto waiter = std::async(std::launch::async,
                           [&] { return locks.lockMutex("fsap-1", milliseconds(10000)); });
  // The second caller counts itself in and waits: the lock is held.
  const bool countedIn =
      test::Eventually([&] { return locks.GetLockCount().second["fsap-1"] == 2; });
  // Sampled before the unlock, after which the waiter may finish at any moment. The assertions
  // come after the unlock because an early return would destroy the future, and that blocks until
  // the waiter ends, up to 10 seconds.
  const bool waiting = waiter.wait_for(milliseconds(0)) == std::future_status::timeout;
  locks.unlockMutex("fsap-1");
  ASSERT_TRUE(countedIn);
  ASSERT_TRUE(waiting) << "the waiter got a lock that was held";
  ASSERT_TRUE(waiter.get());
  EXPECT_EQ(locks.GetLockCount().first, 1) << "the entry stays until the second caller unlocks";
  locks.unlockMutex("fsap-1");
  EXPECT_EQ(locks.GetLockCount().first, 0);
}

TEST(LockManagerTest, DifferentKeysDoNotBlockEachOther) {
  LockManagerMap locks;
  ASSERT_TRUE(locks.lockMutex("a", milliseconds(10)));
  ASSERT_TRUE(locks.lockMutex("b", milliseconds(10)));
  locks.unlockMutex("a");
  locks.unlockMutex("b");
}

TEST(LockManagerTest, UnlockingAnUnknownKeyChangesNothing) {
  LockManagerMap locks;
  ASSERT_TRUE(locks.lockMutex("held"));
  locks.unlockMutex("never-locked");
  EXPECT_EQ(locks.GetLockCount().first, 1);
  locks.unlockMutex("held");
}

// Many callers with short time-outs on one key: never two holders at once, and nothing is
// left locked or counted when they are all done.
TEST(LockManagerTest, MutualExclusionUnderContention) {
  LockManagerMap locks;
  std::atomic<int> holders{0};
  std::atomic<int> acquired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Time-outs cycle through 0, 1 and 2 ms. A failed attempt holds nothing, so it must skip
        // the unlock.
        if (!locks.lockMutex("fsap-hot", milliseconds(i % 3))) continue;
        // fetch_add returns the previous value: anything but 0 means another thread is inside.
        EXPECT_EQ(holders.fetch_add(1), 0);
        acquired.fetch_add(1);
        holders.fetch_sub(1);
        locks.unlockMutex("fsap-hot");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Without one success the exclusion check above would never have run.
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(locks.GetLockCount().first, 0);
}

TEST(ScopedKeyLockTest, ReleasesOnScopeExit) {
  LockManagerMap locks;
  {
    ScopedKeyLock lock(locks, "fsap-1");
    ASSERT_TRUE(lock.Lock(milliseconds(10)));
    EXPECT_FALSE(locks.lockMutex("fsap-1", milliseconds(10)));
  }
  EXPECT_EQ(locks.GetLockCount().first, 0);
  // Locking again shows that the mutex itself is free, not just uncounted.
  EXPECT_TRUE(locks.lockMutex("fsap-1", milliseconds(10)));
  locks.unlockMutex("fsap-1");
}

}  // namespace
}  // namespace vellomir::provision
