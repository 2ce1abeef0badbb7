/*
 * Limits concurrent mounts with a mutex-guarded count that is mirrored in a gauge.
 */
#include "pkg/mount/inflight_mount_tracker.h"

#include "pkg/log/log.h"
#include "pkg/metrics/instruments.h"

namespace vellomir::mount {

// Returns null when `maxCount` is zero or negative, so callers must check the pointer; the limit
// gauge then reads 0.
std::unique_ptr<InFlightMountTracker> NewInFlightMountTracker(int64_t maxCount) {
  metrics::InFlightMounts().Set(0);
  metrics::InFlightMountsLimit().Set(maxCount > 0 ? double(maxCount) : 0);
  if (maxCount > 0) return std::make_unique<InFlightMountTracker>(maxCount);
  VLOG(4, "InFlightMountTracker is disabled");
  return nullptr;
}

bool InFlightMountTracker::increment() {
  std::lock_guard lock(mux_);
  if (count_ >= maxCount_) return false;
  ++count_;
  // Set under the lock, so concurrent changes reach the gauge in the order they were counted.
  metrics::InFlightMounts().Set(double(count_));
  return true;
}

bool InFlightMountTracker::decrement() {
  std::lock_guard lock(mux_);
  if (count_ == 0) {
    LOG_ERROR("InFlightMountTracker: trying to decrement count when it is already 0");
    return false;
  }
  --count_;
  metrics::InFlightMounts().Set(double(count_));
  return true;
}

int64_t InFlightMountTracker::count() const {
  std::lock_guard lock(mux_);
  return count_;
}

}  // namespace vellomir::mount
