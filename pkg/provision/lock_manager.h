// Per-key locks for the controller: one lock per access point ID, created on first use and
// dropped when nobody holds or waits for it, so the set never grows with the volumes ever seen.
//
// The locks are owner-less (any thread may release a key), and a caller that stops waiting
// after its time-out never leaves the key locked on behalf of nobody.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vellomir::provision {

// Seconds a controller call waits for an access point's lock.
inline constexpr int ApLockWaitTimeSec = 3;

class LockManagerMap {
 public:
  // True when the caller now holds the lock of `id`; false after `timeout` without it.
  // Without a time-out it waits as long as needed.
  bool lockMutex(const std::string& id,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Releases the lock of `id`; call exactly once after every lockMutex that returned true.
  void unlockMutex(const std::string& id);
  // Number of keys, and each key's count of holders and waiters. For inspection only.
  std::pair<int, std::map<std::string, int>> GetLockCount() const;

 private:
  // The entry of one key. `isLocked` is guarded by `mutex`; `refCount` by the map's mu_.
  struct LockManager {
    std::mutex mutex;
    std::condition_variable released;
    bool isLocked = false;
    int refCount = 0;
  };

  // Guards `locks_` and every entry's refCount. Never held while waiting for a key.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<LockManager>> locks_;
};

// Holds a key of a LockManagerMap for the lifetime of a request; releases it on every way out.
class ScopedKeyLock {
 public:
  ScopedKeyLock(LockManagerMap& map, std::string id) : map_(map), id_(std::move(id)) {}
  ~ScopedKeyLock() {
    if (held_) map_.unlockMutex(id_);
  }
  ScopedKeyLock(const ScopedKeyLock&) = delete;
  ScopedKeyLock& operator=(const ScopedKeyLock&) = delete;

  bool Lock(std::chrono::milliseconds timeout) { return held_ = map_.lockMutex(id_, timeout); }

 private:
  LockManagerMap& map_;
  std::string id_;
  bool held_ = false;
};

}  // namespace vellomir::provision
