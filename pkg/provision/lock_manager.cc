#include "pkg/provision/lock_manager.h"

#include "pkg/log/log.h"

namespace vellomir::provision {

bool LockManagerMap::lockMutex(const std::string& id,
                               std::optional<std::chrono::milliseconds> timeout) {
  // Counting ourselves in under mu_ means an entry is only ever removed while nobody holds or
  // waits for it, so the entry we wait on is always the one stored under `id`.
  std::shared_ptr<LockManager> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[id];
    if (!slot) slot = std::make_shared<LockManager>();
    entry = slot;
    ++entry->refCount;
  }

  std::unique_lock keyLock(entry->mutex);
  auto free = [&] { return !entry->isLocked; };
  bool acquired = true;
  if (timeout) {
    acquired = entry->released.wait_for(keyLock, *timeout, free);
  } else {
    entry->released.wait(keyLock, free);
  }
  if (acquired) {
    entry->isLocked = true;
    return true;
  }
  keyLock.unlock();

  std::lock_guard lock(mu_);
  if (--entry->refCount == 0) locks_.erase(id);
  return false;
}

void LockManagerMap::unlockMutex(const std::string& id) {
  std::shared_ptr<LockManager> entry;
  {
    std::lock_guard lock(mu_);
    auto it = locks_.find(id);
    if (it == locks_.end()) {
      LOG_WARNING("unlockMutex: LockManager not found for id: {}", id);
      return;
    }
    entry = it->second;
    if (--entry->refCount == 0) locks_.erase(it);
  }
  {
    std::lock_guard keyLock(entry->mutex);
    entry->isLocked = false;
  }
  entry->released.notify_one();
}

std::pair<int, std::map<std::string, int>> LockManagerMap::GetLockCount() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int> counts;
  for (const auto& [id, entry] : locks_) counts[id] = entry->refCount;
  return {static_cast<int>(locks_.size()), counts};
}

}  // namespace vellomir::provision
