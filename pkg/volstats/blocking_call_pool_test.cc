#include "pkg/volstats/blocking_call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "test/support/eventually.h"

namespace vellomir::volstats {
namespace {

using namespace std::chrono_literals;

using test::Eventually;

// A call that blocks until released, as one on a hung file system does.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Calls that hang hold their own threads: calls made after them run at once, and the threads
// they used are reused for later calls rather than multiplied.
TEST(BlockingCallPoolTest, HungCallsNeverDelayOthers) {
  auto gate = std::make_shared<Gate>();
  BlockingCallPool pool;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Run([gate] { gate->Wait(); }));
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() == 3; }));

  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    // The thread of the last quick call finishes it before it waits for the next one.
    if (i > 0) {
      ASSERT_TRUE(Eventually([&] { return pool.IdleThreads() == 1; }));
    }
    std::latch done(1);
    ASSERT_TRUE(pool.Run([&] {
      ++ran;
      done.count_down();
    }));
    done.wait();  // would never return if the call queued behind the hung ones
  }
  EXPECT_EQ(ran.load(), 20);
  // One after another, the quick calls shared one thread beside the three hung ones.
  EXPECT_EQ(pool.Threads(), 4u);
  gate->Open();
}

// Idle threads end after `idleExit`; the pool then starts new ones as calls come.
TEST(BlockingCallPoolTest, IdleThreadsEnd) {
  BlockingCallPool pool({.idleExit = 50ms, .shutdownWait = 2s});
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Run([&] { ++ran; }));
  ASSERT_TRUE(Eventually([&] { return ran.load() == 4 && pool.Threads() == 0; }));
  ASSERT_TRUE(pool.Run([&] { ++ran; }));
  ASSERT_TRUE(Eventually([&] { return ran.load() == 5; }));
}

// Destruction does not wait for ever for a call that hangs; the call, released later, still
// finds everything it captured.
TEST(BlockingCallPoolTest, DestructionLeavesHungCallsBehind) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    BlockingCallPool pool({.idleExit = 60s, .shutdownWait = 100ms});
    ASSERT_TRUE(pool.Run([gate, finished] {
      gate->Wait();
      *finished = true;
    }));
    ASSERT_TRUE(Eventually([&] { return gate->Waiting() == 1; }));
  }
  EXPECT_FALSE(finished->load());
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return finished->load(); }));
}

}  // namespace
}  // namespace vellomir::volstats
