/*
 * A target is busy while its string is in one set: TryLock inserts it, a non-empty Held's
 * destructor erases it.
 */
#include "pkg/mount/target_locks.h"

namespace vellomir::mount {

TargetLocks::Held TargetLocks::TryLock(const std::string& target) {
  std::lock_guard lock(mu_);
  if (!busy_.insert(target).second) return Held();
  return Held(this, target);
}

void TargetLocks::Release(const std::string& target) {
  std::lock_guard lock(mu_);
  busy_.erase(target);
}

}  // namespace vellomir::mount
