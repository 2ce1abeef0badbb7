#include "pkg/volstats/delayed_executor.h"

#include <algorithm>

namespace vellomir::volstats {

DelayedExecutor::DelayedExecutor(int threads) : maxThreads_(std::max(threads, 1)) {}

DelayedExecutor::~DelayedExecutor() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  // Joined here, outside mu_, so a finishing task can still take it.
}

void DelayedExecutor::RunAfter(Clock::duration delay, Task task) {
  std::lock_guard lock(mu_);
  queue_.emplace(std::pair{Clock::now() + std::max(delay, Clock::duration::zero()), nextSeq_++},
                 std::move(task));
  // An idle thread re-reads the queue; without one, start another while the pool has room.
  ++generation_;
  if (idle_ == 0 && threads_.size() < maxThreads_) {
    threads_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
  changed_.notify_all();
}

size_t DelayedExecutor::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

void DelayedExecutor::Work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty() || queue_.begin()->first.first > Clock::now()) {
      ++idle_;
      // Any new task may be due earlier than the one waited for: wake up and look again.
      uint64_t seen = generation_;
      auto changed = [&] { return generation_ != seen; };
      if (queue_.empty()) {
        changed_.wait(lock, stop, changed);
      } else {
        // A copy: the entry may be gone (run or dropped) before the wait ends.
        const Clock::time_point due = queue_.begin()->first.first;
        changed_.wait_until(lock, stop, due, changed);
      }
      --idle_;
      continue;
    }
    Task task = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    ++running_;
    lock.unlock();
    task(stop);
    task = nullptr;  // whatever the task captured goes before the count says it is done
    lock.lock();
    --running_;
  }
}

}  // namespace vellomir::volstats
