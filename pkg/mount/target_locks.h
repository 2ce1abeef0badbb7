// Targets with a publish or unpublish in progress.
//
// The kubelet calls once per target at a time, but when its own deadline passes it gives up on a
// call and calls again, while the first may still be mounting. Two mount commands for one target
// stack two mounts; an unmount that runs while a mount is still under way is overtaken by it. A
// call that finds its target busy is refused (the caller retries), never queued.
//
// Example:
//   TargetLocks::Held held = locks.TryLock(target);
//   if (!held) return Aborted("an operation on the target is already in progress");
//   ... mount or unmount; the target is released when `held` goes ...
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vellomir::mount {

class TargetLocks {
 public:
  // Holds one target until it goes out of scope; empty when the target was busy.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept
        : locks_(std::exchange(other.locks_, nullptr)), target_(other.target_) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (locks_ != nullptr) locks_->Release(target_);
    }
    explicit operator bool() const { return locks_ != nullptr; }

   private:
    friend class TargetLocks;
    Held(TargetLocks* locks, std::string target) : locks_(locks), target_(std::move(target)) {}
    TargetLocks* locks_ = nullptr;
    std::string target_;
  };

  // Takes `target` unless a call holds it already. Thread-safe.
  Held TryLock(const std::string& target);

 private:
  void Release(const std::string& target);

  std::mutex mu_;
  std::set<std::string> busy_;  // guarded by mu_
};

}  // namespace vellomir::mount
