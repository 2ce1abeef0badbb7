#include "pkg/volstats/delayed_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "test/support/eventually.h"

namespace vellomir::volstats {
namespace {

using namespace std::chrono_literals;

using test::Eventually;

// Runs tasks in due order, also when a task due earlier arrives after a later one is waited for.
TEST(DelayedExecutorTest, RunsTasksInDueOrder) {
  DelayedExecutor executor(1);
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n](std::stop_token) {
      std::lock_guard lock(mu);
      order.push_back(n);
    };
  };
  // Task 3 is due long after the others are queued, however slow the machine.
  executor.RunAfter(2s, record(3));
  // Once a task due at once has run, the one thread is back at the queue, waiting for task 3.
  std::atomic<bool> woke{false};
  executor.RunAfter(0ms, [&](std::stop_token) { woke = true; });
  ASSERT_TRUE(Eventually([&] { return woke.load(); }));
  executor.RunAfter(100ms, record(2));
  executor.RunAfter(0ms, record(1));
  ASSERT_TRUE(Eventually([&] { return executor.Pending() == 0; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Many waiting tasks share the pool: no more than `threads` run at once, and every one runs.
TEST(DelayedExecutorTest, BoundsConcurrencyAndRunsEveryTask) {
  DelayedExecutor executor(3);
  std::atomic<int> running{0}, peak{0}, ran{0};
  for (int i = 0; i < 60; ++i) {
    executor.RunAfter(std::chrono::milliseconds(i % 7), [&](std::stop_token) {
      int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++ran;
    });
  }
  ASSERT_TRUE(Eventually([&] { return ran.load() == 60; }));
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);  // they did overlap
}

// Destruction drops waiting tasks and stops running ones through their token.
TEST(DelayedExecutorTest, DestructionStopsRunningAndDropsWaiting) {
  std::atomic<bool> started{false}, stopped{false}, lateRan{false};
  {
    DelayedExecutor executor(2);
    executor.RunAfter(0ms, [&](std::stop_token stop) {
      started = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
    executor.RunAfter(1h, [&](std::stop_token) { lateRan = true; });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(lateRan);
}

}  // namespace
}  // namespace vellomir::volstats
