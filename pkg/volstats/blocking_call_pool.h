// Runs calls that may block for as long as a file system hangs, without letting one that hangs
// delay any other.
//
// A call on a hung network file system (stat, statfs, a directory walk) cannot be interrupted:
// the thread that made it waits until the server answers. A fixed pool would let a few such
// calls take every thread. This pool never queues: each call gets an idle thread when one is
// waiting and a new thread otherwise, so a call that hangs holds its own thread and nothing
// else. Callers bound the total by starting at most one call per volume or per slot.
// Threads left idle for `idleExit` end, so a quiet node keeps none.
//
// Example:
//   volstats::BlockingCallPool pool;
//   pool.Run([path] { ::statvfs(path.c_str(), &st); ... });
//
// Thread-safe. Destruction ends the idle threads and waits up to `shutdownWait` for busy ones;
// calls still blocked after that are left to finish on their own (their threads hold what they
// use), so a hung file system never blocks the destructor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vellomir::volstats {

class BlockingCallPool {
 public:
  using Call = std::function<void()>;

  struct Options {
    std::chrono::milliseconds idleExit = std::chrono::seconds(60);
    std::chrono::milliseconds shutdownWait = std::chrono::seconds(2);
  };

  BlockingCallPool();
  explicit BlockingCallPool(Options options);
  ~BlockingCallPool();
  BlockingCallPool(const BlockingCallPool&) = delete;
  BlockingCallPool& operator=(const BlockingCallPool&) = delete;

  // Starts `call` at once on an idle thread or a new one. False (and `call` not run) when no
  // thread could be started or the pool is being destroyed.
  bool Run(Call call);

  // Threads alive: running a call or idle. For tests and benchmarks.
  size_t Threads() const;
  // Threads waiting for a call. For tests.
  size_t IdleThreads() const;

 private:
  struct Core;
  static void Work(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
};

}  // namespace vellomir::volstats
