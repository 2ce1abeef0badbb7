// Runs tasks after a delay on a small, fixed pool of threads.
//
// Waiting tasks hold no thread: they sit in one time-ordered queue, and the pool's threads
// sleep until the earliest is due. A node with hundreds of volumes waiting minutes for their
// usage walk therefore costs a queue entry each, not a sleeping thread each.
//
// Example:
//   volstats::DelayedExecutor executor(2);
//   executor.RunAfter(std::chrono::minutes(5), [](std::stop_token stop) { Walk(stop); });
//
// Thread-safe. Destruction drops the tasks still waiting, asks the running ones to stop
// through their stop_token, and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace vellomir::volstats {

class DelayedExecutor {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void(std::stop_token)>;

  // At most `threads` tasks run at once (at least one). Threads start with the first tasks.
  explicit DelayedExecutor(int threads);
  ~DelayedExecutor();
  DelayedExecutor(const DelayedExecutor&) = delete;
  DelayedExecutor& operator=(const DelayedExecutor&) = delete;

  // Queues `task` to run once `delay` has passed (at once when it is not positive).
  void RunAfter(Clock::duration delay, Task task);

  // Tasks queued or running.
  size_t Pending() const;

 private:
  void Work(std::stop_token stop);

  const size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  // Due time, then arrival order, so tasks due together run first-come first-served.
  std::multimap<std::pair<Clock::time_point, uint64_t>, Task> queue_;  // guarded by mu_
  uint64_t nextSeq_ = 0;                                               // guarded by mu_
  uint64_t generation_ = 0;            // bumped by every RunAfter; guarded by mu_
  size_t running_ = 0;                 // guarded by mu_
  size_t idle_ = 0;                    // guarded by mu_
  std::vector<std::jthread> threads_;  // guarded by mu_
};

}  // namespace vellomir::volstats
