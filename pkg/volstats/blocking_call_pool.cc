#include "pkg/volstats/blocking_call_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace vellomir::volstats {

// Shared by the pool and its threads, so a thread still blocked in a call when the pool is
// destroyed finds it intact when the call returns.
struct BlockingCallPool::Core {
  explicit Core(Options o) : options(o) {}

  const Options options;
  std::mutex mu;
  std::condition_variable changed;
  // Calls handed over, one per idle thread woken for it: never more than the idle threads.
  std::deque<Call> handed;  // guarded by mu
  size_t idle = 0;          // guarded by mu
  size_t threads = 0;       // guarded by mu
  bool stopping = false;    // guarded by mu
};

BlockingCallPool::BlockingCallPool() : BlockingCallPool(Options{}) {}

BlockingCallPool::BlockingCallPool(Options options) : core_(std::make_shared<Core>(options)) {}

BlockingCallPool::~BlockingCallPool() {
  std::unique_lock lock(core_->mu);
  core_->stopping = true;
  core_->changed.notify_all();
  core_->changed.wait_for(lock, core_->options.shutdownWait, [&] { return core_->threads == 0; });
}

bool BlockingCallPool::Run(Call call) {
  std::unique_lock lock(core_->mu);
  if (core_->stopping) return false;
  if (core_->handed.size() < core_->idle) {
    core_->handed.push_back(std::move(call));
    // Only idle threads wait while the pool runs, and any one of them takes the call.
    core_->changed.notify_one();
    return true;
  }
  ++core_->threads;
  lock.unlock();
  try {
    // Detached: the thread owns a reference to the core and the call, nothing of the pool.
    std::thread([core = core_, call = std::move(call)]() mutable {
      call();
      call = nullptr;  // what it captured goes before the thread counts as idle
      Work(std::move(core));
    }).detach();
    return true;
  } catch (const std::exception&) {
    lock.lock();
    --core_->threads;
    core_->changed.notify_all();
    return false;
  }
}

size_t BlockingCallPool::Threads() const {
  std::lock_guard lock(core_->mu);
  return core_->threads;
}

size_t BlockingCallPool::IdleThreads() const {
  std::lock_guard lock(core_->mu);
  return core_->idle;
}

void BlockingCallPool::Work(std::shared_ptr<Core> core) {
  std::unique_lock lock(core->mu);
  while (true) {
    ++core->idle;
    const bool woken = core->changed.wait_for(
        lock, core->options.idleExit, [&] { return core->stopping || !core->handed.empty(); });
    --core->idle;
    if (!woken || core->handed.empty()) break;  // idle too long, or the pool is going
    Call call = std::move(core->handed.front());
    core->handed.pop_front();
    lock.unlock();
    call();
    call = nullptr;
    lock.lock();
  }
  --core->threads;
  core->changed.notify_all();
  // `core` may be the last reference: it goes after the lock is released.
  lock.unlock();
}

}  // namespace vellomir::volstats
